import { describe, expect, it } from "vitest";
import type { ConnectionRow } from "../../ipc/client";
import { row } from "./fixtures";
import {
  aggregateByProcess,
  connectionDetailFields,
  connectionDetailJson,
  mergeRows,
  processAvatar,
  readPayload,
  shownRows,
  withoutRow,
} from "./model";

const ids = (rows: ConnectionRow[]) => rows.map((r) => r.id);

describe("shown rows", () => {
  const rows = [
    row("c", { down: 5, up: 1, elapsed_ms: 10, process: "Safari" }),
    row("a", { down: 5, up: 9, elapsed_ms: null, chains: "DIRECT" }),
    row("b", { down: 7, up: 3, elapsed_ms: 30, rule: "GeoIP" }),
  ];

  it.each([
    ["default", ["c", "a", "b"]],
    // Equal downloads fall back to the id.
    ["down", ["b", "a", "c"]],
    ["up", ["a", "b", "c"]],
    // A row without an age goes last.
    ["age", ["b", "c", "a"]],
  ] as const)("sorted by %s", (sort, expected) => {
    expect(ids(shownRows(rows, "", sort))).toEqual(expected);
  });

  it.each([
    ["  SAFARI ", ["c"]],
    ["direct", ["a"]],
    ["geoip", ["b"]],
    ["b.example", ["b"]],
    ["nothing", []],
  ])("filtered by %j", (filter, expected) => {
    expect(ids(shownRows(rows, filter, "default"))).toEqual(expected);
  });

  it("never reorders the payload's own list", () => {
    shownRows(rows, "", "down");
    expect(ids(rows)).toEqual(["c", "a", "b"]);
  });

  it("filters a changed row by its new fields, not by the text indexed for the row it replaced", () => {
    const before = [row("a", { host: "old.example" })];
    expect(ids(shownRows(before, "old", "default"))).toEqual(["a"]);
    const after = mergeRows(before, [row("a", { host: "new.example" })]);
    expect(ids(shownRows(after, "old", "default"))).toEqual([]);
    expect(ids(shownRows(after, "new", "default"))).toEqual(["a"]);
  });
});

describe("merging a payload into the rows shown", () => {
  const a = row("a", { down: 1 });
  const b = row("b", { down: 2 });
  const c = row("c", { down: 3 });

  it("hands back the shown list itself when no row changed", () => {
    const shown = [a, b];
    expect(mergeRows(shown, [row("a", { down: 1 }), row("b", { down: 2 })])).toBe(shown);
  });

  it.each<[string, ConnectionRow[], string[], boolean[]]>([
    // For each merged row: whether it is the shown object (true) or the payload's (false).
    ["one row's counters moved", [row("a", { down: 1 }), row("b", { down: 9 })], ["a", "b"], [true, false]],
    ["a row closed and one opened", [row("b", { down: 2 }), row("c", { down: 3 })], ["b", "c"], [true, false]],
    ["the engine reordered its list", [row("b", { down: 2 }), row("a", { down: 1 })], ["b", "a"], [true, true]],
    ["a new list", [c], ["c"], [false]],
  ])("keeps the unchanged rows' objects when %s", (_case, next, order, kept) => {
    const shown = [a, b];
    const merged = mergeRows(shown, next);
    expect(merged).not.toBe(shown);
    expect(ids(merged)).toEqual(order);
    expect(merged.map((r) => r === a || r === b)).toEqual(kept);
    expect(merged.map((r) => r.down)).toEqual(next.map((r) => r.down));
  });
});

describe("apps mode", () => {
  it("groups rows per process, the empty process as one group, busiest first, with the longest age", () => {
    const groups = aggregateByProcess([
      row("1", { process: "curl", up: 1, down: 1, elapsed_ms: 5 }),
      row("2", { process: "", up: 10, down: 10 }),
      row("3", { process: "curl", up: 2, down: 2, elapsed_ms: null }),
      row("4", { process: "", up: 0, down: 1, elapsed_ms: 7 }),
      row("5", { process: "curl", up: 0, down: 0, elapsed_ms: 50 }),
    ]);
    expect(groups).toEqual([
      { process: "", count: 2, up: 10, down: 11, elapsed: 7 },
      { process: "curl", count: 3, up: 3, down: 3, elapsed: 50 },
    ]);
  });
});

describe("process avatar", () => {
  // The colour pair, computed apart from the code: an unsigned 32-bit hash ×31 over UTF-16 units.
  const pairOf = (name: string) => {
    let hash = 0n;
    for (let i = 0; i < name.length; i++) hash = (hash * 31n + BigInt(name.charCodeAt(i))) % 2n ** 32n;
    return Number(hash % 6n);
  };

  it.each([
    ["safari", "S", "safari"],
    ["  telegram  ", "T", "telegram"],
    ["a", "A", "a"],
    // Long enough that the hash wraps past 2^32.
    ["abcdefghij", "A", "abcdefghij"],
    ["", "?", ""],
    ["   ", "?", ""],
  ])("%j reads %s", (name, letter, hashed) => {
    expect(processAvatar(name)).toEqual({ letter, pair: pairOf(hashed) });
  });

  it("hashes a known name to its pair", () => {
    expect(processAvatar("ab").pair).toBe((97 * 31 + 98) % 6);
  });
});

describe("details and payload", () => {
  it("takes the process path before the name and copies the fields with bytes and age", () => {
    const r = row("x1", { process: "curl", process_path: "/usr/bin/curl", up: 3, down: 4, elapsed_ms: 1200 });
    expect(connectionDetailFields(r).map((f) => [f.labelKey, f.value])).toEqual([
      ["col.target", "x1.example:443"],
      ["workflow.network", "tcp"],
      ["workflow.type", "HTTPS"],
      ["col.rule", "DomainSuffix"],
      ["col.chains", "Proxy"],
      ["col.process", "/usr/bin/curl"],
      ["workflow.id", "x1"],
    ]);
    expect(connectionDetailFields({ ...r, process_path: "" })[5]!.value).toBe("curl");
    const json = connectionDetailJson(r);
    expect(json).toContain('\n  "target": "x1.example:443"');
    expect(JSON.parse(json)).toMatchObject({ upload: 3, download: 4, elapsed_ms: 1200, process: "/usr/bin/curl" });
  });

  it("reads a malformed payload as empty and keeps `truncated` only when present", () => {
    expect(readPayload(null).rows).toEqual([]);
    expect(readPayload({ rows: "x", memory: "1" })).toEqual({ rows: [], upload_total: null, download_total: null, memory: null });
    expect(readPayload({ rows: [], truncated: 5000 }).truncated).toBe(5000);
  });

  it("drops a closed row and leaves a payload without it unchanged", () => {
    const payload = readPayload({ rows: [row("a"), row("b")] });
    expect(ids(withoutRow(payload, "a").rows)).toEqual(["b"]);
    expect(withoutRow(payload, "zz")).toBe(payload);
  });
});

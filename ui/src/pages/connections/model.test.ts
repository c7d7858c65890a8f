import { describe, expect, it } from "vitest";
import type { ConnectionRow } from "../../ipc/client";
import { row } from "./fixtures";
import {
  aggregateByProcess,
  connectionDetailFields,
  connectionDetailJson,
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

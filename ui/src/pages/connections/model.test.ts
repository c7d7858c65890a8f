import { describe, expect, it } from "vitest";
import type { ConnectionRow } from "../../ipc/client";
import { EMPTY_TABLE, ageOf, applyUpdate, mergeRows, readPayload, withoutRow } from "../../hooks/connectionTable";
import { row } from "./fixtures";
import { aggregateByProcess, connectionDetailFields, connectionDetailJson, processAvatar, shownRows } from "./model";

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

describe("folding the stream's payloads into the table", () => {
  const whole = (atMs: number, rows: ConnectionRow[]) => ({
    at_ms: atMs,
    rows,
    upload_total: 1,
    download_total: 2,
    memory: 3,
  });
  const change = (atMs: number, changed: ConnectionRow[], closed: string[] = []) => ({
    at_ms: atMs,
    changed,
    closed,
    count: 0,
    upload_total: 4,
    download_total: 5,
    memory: 6,
  });
  const start = () =>
    applyUpdate(EMPTY_TABLE, whole(1_000, [row("a", { elapsed_ms: 100 }), row("b"), row("c", { elapsed_ms: 5 })]));

  it("touches only the rows a change names: the rest keep their objects and places, new ones come last", () => {
    const table = start();
    const [a, b, c] = table.rows;
    const next = applyUpdate(table, change(2_000, [row("d"), row("b", { down: 9 })], ["c"]));
    expect(ids(next.rows)).toEqual(["a", "b", "d"]);
    expect(next.rows[0]).toBe(a);
    expect(next.rows[1]).not.toBe(b);
    expect(next.rows[1]?.down).toBe(9);
    expect(next.rows).not.toContain(c);
    expect([next.upload_total, next.download_total, next.memory, next.at_ms]).toEqual([4, 5, 6, 2_000]);
    // A change of nothing keeps the list itself (nothing to draw again) and moves the clock.
    const quiet = applyUpdate(next, change(3_000, []));
    expect(quiet.rows).toBe(next.rows);
    expect(quiet.at_ms).toBe(3_000);
  });

  it("moves an unchanged row's age on with the payloads' clock, and a changed row takes its own", () => {
    let table = start();
    const a = table.rows[0];
    table = applyUpdate(table, change(4_000, [row("c", { elapsed_ms: 3_005, down: 1 })]));
    expect(ageOf(table.rows[0]!, table.at_ms)).toBe(3_100);
    expect(ageOf(table.rows[1]!, table.at_ms)).toBeNull(); // no start: no age
    expect(ageOf(table.rows[2]!, table.at_ms)).toBe(3_005);
    // The age order follows the ages now, not the ages the rows came with.
    expect(ids(shownRows(table.rows, "", "age", table.at_ms))).toEqual(["a", "c", "b"]);
    // A whole table whose rows differ only by their age keeps the objects.
    const again = applyUpdate(
      table,
      whole(5_000, [row("a", { elapsed_ms: 4_100 }), row("b"), row("c", { elapsed_ms: 4_005, down: 1 })]),
    );
    expect(again.rows[0]).toBe(a);
    expect(again.rows).toEqual(table.rows);
  });

  it("leaves a change alone until a whole table came, and a whole table replaces what was held", () => {
    expect(applyUpdate(EMPTY_TABLE, change(1, [row("x")]))).toBe(EMPTY_TABLE);
    const table = applyUpdate(start(), whole(9_000, [row("z")]));
    expect(ids(table.rows)).toEqual(["z"]);
    // A malformed payload counts as an empty whole table.
    expect(applyUpdate(table, "garbage").rows).toEqual([]);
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
    expect(readPayload({ rows: "x", memory: "1" })).toEqual({
      rows: [],
      upload_total: null,
      download_total: null,
      memory: null,
    });
    expect(readPayload({ rows: [], truncated: 5000 }).truncated).toBe(5000);
  });

  it("drops a closed row and leaves a payload without it unchanged", () => {
    const payload = readPayload({ rows: [row("a"), row("b")] });
    expect(ids(withoutRow(payload, "a").rows)).toEqual(["b"]);
    expect(withoutRow(payload, "zz")).toBe(payload);
  });
});

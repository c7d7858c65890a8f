import { describe, expect, it } from "vitest";
import { lookup, setLanguage } from "../../i18n";
import type { NodeDelayResult } from "../../ipc/client";
import {
  displayedDelay,
  filterNodes,
  groupKindLabel,
  groupsOfTable,
  latencySortKey,
  localResult,
  NO_FILTERS,
  regionOf,
  runDelayTestPool,
  type TestResult,
} from "./model";

setLanguage("en");
const t = lookup;
const ok = (delayMs: number, reviewed = false): TestResult => ({
  ...localResult("ok", null),
  delayMs,
  reviewed,
});
const node = (name: string, delay: number | null, alive = true) => ({ name, kind: "Trojan", alive, delay_ms: delay });

describe("Nodes page rules", () => {
  it("finds the region by flag, substring or whole word, first row first", () => {
    const cases: [string, string][] = [
      ["♻️ 🇭🇰 Auto", "hk"],
      ["香港 02", "hk"],
      ["Hong Kong IPLC", "hk"],
      ["HK-01", "hk"],
      ["HKT", "other"],
      ["us west", "us"],
      ["Russia", "other"],
      ["🇩🇪 Frankfurt", "eu"],
      ["UK 3", "eu"],
      ["台湾 TW", "tw"],
      ["澳门", "mo"],
      ["plain", "other"],
    ];
    for (const [name, region] of cases) expect({ name, region: regionOf(name) }).toEqual({ name, region });
  });

  it("labels group kinds and known node kinds, and keeps other kinds", () => {
    expect(groupKindLabel(t, "URLTest")).toBe(lookup("layout.auto"));
    expect(groupKindLabel(t, "HYSTERIA2")).toBe("Hysteria 2");
    expect(groupKindLabel(t, "WireGuard")).toBe("WireGuard");
  });

  it("shows a result's delay, a timeout as 0 and the previous delay for other classes", () => {
    expect(displayedDelay(undefined, 80)).toBe(80);
    expect(displayedDelay(ok(40), 80)).toBe(40);
    expect(displayedDelay(localResult("timeout", 80), 80)).toBe(0);
    expect(displayedDelay(localResult("skipped", 80), 12)).toBe(80);
    expect(displayedDelay(localResult("failed", null), 12)).toBeNull();
  });

  it("sorts by latency with reviewed, timed-out, unmeasured and dead nodes last in their order", () => {
    const nodes = [node("untested", null), node("reviewed", 5), node("slow", 300), node("dead", 10, false), node("fast", 90), node("timeout", 50)];
    const results = new Map<string, TestResult>([
      ["reviewed", ok(5, true)],
      ["fast", ok(90)],
      ["timeout", localResult("timeout", 50)],
    ]);
    const sorted = filterNodes(t, nodes, { ...NO_FILTERS, sort: "latency" }, (n) => results.get(n)).map((n) => n.name);
    expect(sorted).toEqual(["fast", "slow", "untested", "reviewed", "dead", "timeout"]);
    expect(latencySortKey(ok(20), node("x", null, false), 20)).toBe(20);
  });
});

describe("groupsOfTable", () => {
  const a = node("🇭🇰 A", 80), b = node("B", null, false);

  it("gives the groups their members, each node one object shared by every group that lists it", () => {
    const groups = groupsOfTable({
      nodes: [a, b],
      groups: [
        { name: "Proxy", kind: "Selector", now: "B", fixed: null, members: [0, 1] },
        { name: "Empty", kind: "Selector", now: null, fixed: null, members: [] },
        { name: "GLOBAL", kind: "Selector", now: "Proxy", fixed: "🇭🇰 A", members: [1, 0, 0] },
      ],
    });
    expect(groups).toEqual([
      { name: "Proxy", kind: "Selector", now: "B", fixed: null, nodes: [a, b] },
      { name: "Empty", kind: "Selector", now: null, fixed: null, nodes: [] },
      { name: "GLOBAL", kind: "Selector", now: "Proxy", fixed: "🇭🇰 A", nodes: [b, a, a] },
    ]);
    expect(groups[2]!.nodes[1]).toBe(groups[0]!.nodes[0]);
    expect(groups[2]!.nodes[2]).toBe(groups[0]!.nodes[0]);
    expect(groups[2]!.nodes[0]).toBe(groups[0]!.nodes[1]);
  });

  it("leaves out a member index outside the table", () => {
    const groups = groupsOfTable({ nodes: [a], groups: [{ name: "G", kind: "Selector", now: null, fixed: null, members: [1, 0, -1, 0.5] }] });
    expect(groups[0]!.nodes).toEqual([a]);
  });
});

describe("runDelayTestPool", () => {
  const answer = (cls: NodeDelayResult["class"]): NodeDelayResult => ({ ...localResult(cls, null) });

  it("stops at a cancelled answer without recording it, and at the deadline", async () => {
    const recorded: string[] = [];
    const names = Array.from({ length: 30 }, (_, i) => `n${i}`);
    const stopped = await runDelayTestPool(names, {
      request: async (n) => answer(n === "n12" ? "cancelled" : "ok"),
      record: (n) => recorded.push(n),
      alive: () => true,
      now: () => 0,
      deadline: 1,
    });
    expect(stopped).toBe(true);
    expect(recorded).not.toContain("n12");
    expect(recorded.length).toBeLessThan(30);

    let clock = 0;
    recorded.length = 0;
    const late = await runDelayTestPool(names, {
      request: async () => {
        clock += 1;
        return answer("ok");
      },
      record: (n) => recorded.push(n),
      alive: () => true,
      now: () => clock,
      deadline: 15,
    });
    expect(late).toBe(false);
    expect(recorded.length).toBeGreaterThanOrEqual(15);
    expect(recorded.length).toBeLessThan(30);
  });
});

import { describe, expect, it } from "vitest";
import { localResult, type TestResult } from "../../hooks/proxyGroups/delayRuns";
import { lookup, setLanguage } from "../../i18n";
import { displayedDelay, filterNodes, groupKindLabel, latencySortKey, NO_FILTERS, regionOf } from "./model";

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
    const nodes = [
      node("untested", null),
      node("reviewed", 5),
      node("slow", 300),
      node("dead", 10, false),
      node("fast", 90),
      node("timeout", 50),
    ];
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

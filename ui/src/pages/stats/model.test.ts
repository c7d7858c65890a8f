import { describe, expect, it } from "vitest";
import { dayBars, localDayKey, monthDay, periodTotals, readControl, readReport, scaleTop, sharePercent } from "./model";

describe("daily bars", () => {
  const report = readReport({
    daily: [
      { key: "2026-03-30", up: 10, down: 30 },
      { key: "2026-04-01", up: 0, down: 0 },
      { key: "2026-03-01", up: 500, down: 500 },
    ],
    domains: [],
    nodes: [],
  });

  it("always draws one bar per day of the range, oldest first, days without an entry marked", () => {
    const bars = dayBars(report, 7, new Date(2026, 3, 2, 0, 30));
    expect(bars.map((b) => b.key)).toEqual([
      "2026-03-27",
      "2026-03-28",
      "2026-03-29",
      "2026-03-30",
      "2026-03-31",
      "2026-04-01",
      "2026-04-02",
    ]);
    expect(bars.map((b) => b.missing)).toEqual([true, true, true, false, true, false, true]);
    expect(bars[3]).toMatchObject({ up: 10, down: 30, total: 40 });
    expect(dayBars(report, 1, new Date(2026, 3, 2)).map((b) => b.key)).toEqual(["2026-04-02"]);
    expect(dayBars(report, 30, new Date(2026, 3, 2))).toHaveLength(30);
  });

  it("counts calendar days across a month and a year end", () => {
    expect(dayBars(report, 3, new Date(2027, 0, 1, 23, 59)).map((b) => b.key)).toEqual([
      "2026-12-30",
      "2026-12-31",
      "2027-01-01",
    ]);
    expect(localDayKey(new Date(987, 4, 6))).toBe("0987-05-06");
    expect(monthDay("2026-03-07")).toBe("03/07");
  });

  it("scales to the largest daily total of the whole report, at least 1", () => {
    expect(scaleTop(report)).toBe(1000);
    expect(scaleTop(readReport({ daily: [{ key: "2026-01-01", up: 0, down: 0 }] }))).toBe(1);
    expect(periodTotals(report)).toEqual({ up: 510, down: 530 });
  });
});

describe("reading the replies", () => {
  it("drops malformed entries and amounts and reads the control's warning", () => {
    expect(readReport({ daily: [{ key: 1 }, { key: "k", up: -3, down: "9" }], domains: null })).toEqual({
      daily: [{ key: "k", up: 0, down: 0 }],
      domains: [],
      nodes: [],
    });
    expect(readControl({ paused: true, warning: null })).toEqual({ paused: true, warning: null });
    expect(readControl({ paused: "yes", warning: "too large" })).toEqual({ paused: false, warning: "too large" });
  });

  it("gives shares of the period total, 0 of an empty period", () => {
    expect(sharePercent(25, 200)).toBe(12.5);
    expect(sharePercent(5, 0)).toBe(0);
  });
});

// The statistics view's arithmetic: the report's shape, the day list of the bars and the shares.
import type {
  TrafficAmount as Amount,
  TrafficStatsControl as StatsControl,
  TrafficStatsReport as StatsReport,
} from "../../ipc/types";
export type { Amount, StatsControl, StatsReport };

export type RangeDays = 1 | 7 | 30;
export const RANGES: readonly RangeDays[] = [1, 7, 30];
export const OTHER_KEY = "__other__";

const finite = (value: unknown) => (typeof value === "number" && Number.isFinite(value) && value > 0 ? value : 0);

function amounts(value: unknown): Amount[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter(
      (e): e is Record<string, unknown> => e !== null && typeof e === "object" && typeof (e as Amount).key === "string",
    )
    .map((e) => ({ key: e.key as string, up: finite(e.up), down: finite(e.down) }));
}

/** Reads a `traffic_stats` reply; missing lists count as empty. */
export function readReport(value: unknown): StatsReport {
  const r = (value ?? {}) as Record<string, unknown>;
  return { daily: amounts(r.daily), domains: amounts(r.domains), nodes: amounts(r.nodes) };
}

export function readControl(value: unknown): StatsControl {
  const r = (value ?? {}) as Record<string, unknown>;
  return { paused: r.paused === true, warning: typeof r.warning === "string" && r.warning ? r.warning : null };
}

const pad2 = (n: number) => String(n).padStart(2, "0");

/** The day key of a local date: four-digit year, two-digit month and day joined by hyphens. */
export function localDayKey(date: Date): string {
  return `${String(date.getFullYear()).padStart(4, "0")}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())}`;
}

/** "MM/DD" of a day key. */
export function monthDay(key: string): string {
  const [, month = "", day = ""] = key.split("-");
  return `${month}/${day}`;
}

export interface DayBar {
  key: string;
  up: number;
  down: number;
  total: number;
  /** The report has no entry for this date. */
  missing: boolean;
}

/** The last `days` local dates up to `today`, oldest first, each with its amounts or a no-data mark. */
export function dayBars(report: StatsReport, days: number, today: Date): DayBar[] {
  const byKey = new Map(report.daily.map((d) => [d.key, d]));
  const bars: DayBar[] = [];
  for (let back = days - 1; back >= 0; back--) {
    // Calendar arithmetic on the local date, so that a daylight-saving day counts once.
    const date = new Date(today.getFullYear(), today.getMonth(), today.getDate() - back);
    const key = localDayKey(date);
    const entry = byKey.get(key);
    bars.push(
      entry
        ? { key, up: entry.up, down: entry.down, total: entry.up + entry.down, missing: false }
        : { key, up: 0, down: 0, total: 0, missing: true },
    );
  }
  return bars;
}

/** The top of the bar scale: the largest daily total of the report, at least 1. */
export function scaleTop(report: StatsReport): number {
  return Math.max(1, ...report.daily.map((d) => d.up + d.down));
}

export function periodTotals(report: StatsReport): { up: number; down: number } {
  let up = 0;
  let down = 0;
  for (const d of report.daily) {
    up += d.up;
    down += d.down;
  }
  return { up, down };
}

/** A ranking entry's share of the period total, in percent (0 when the total is 0). */
export function sharePercent(amount: number, total: number): number {
  return total > 0 ? (amount / total) * 100 : 0;
}

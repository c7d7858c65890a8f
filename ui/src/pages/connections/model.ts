// The connection list's arithmetic, kept apart from the view so that it can be checked on its own.
// The table the stream's payloads are folded into, and the rows' ages, are the connections hook's
// (hooks/connectionTable.ts).
import { ageOf } from "../../hooks/connectionTable";
import type { ConnectionRow } from "../../ipc/client";

export type SortOrder = "default" | "down" | "up" | "age";
export const SORT_ORDERS: readonly SortOrder[] = ["default", "down", "up", "age"];

const lower = (text: unknown) => (typeof text === "string" ? text.toLowerCase() : "");

// The filter's index: each row's searched fields as one lower-case text, built once per row object.
const searchTexts = new WeakMap<ConnectionRow, string>();
function searchText(row: ConnectionRow): string {
  let text = searchTexts.get(row);
  if (text === undefined) {
    // A line break cannot be typed into the one-line filter, so no needle spans two fields.
    text = [row.host, row.rule, row.chains, row.process].map(lower).join("\n");
    searchTexts.set(row, text);
  }
  return text;
}

/** The rows that pass the filter text (host, rule, chain or process), in the chosen order. */
export function shownRows(
  rows: readonly ConnectionRow[],
  filter: string,
  sort: SortOrder,
  atMs: number | null = null,
): ConnectionRow[] {
  const needle = filter.trim().toLowerCase();
  const passing = needle ? rows.filter((r) => searchText(r).includes(needle)) : [...rows];
  return sortConnections(passing, sort, atMs);
}

const byId = (a: ConnectionRow, b: ConnectionRow) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);
const numberOr = (value: number | null | undefined) =>
  typeof value === "number" && Number.isFinite(value) ? value : -1;

/** `default` keeps the table's order; the others are descending, a missing value as −1, ties by id. */
export function sortConnections(rows: ConnectionRow[], sort: SortOrder, atMs: number | null = null): ConnectionRow[] {
  if (sort === "default") return rows;
  const key =
    sort === "down"
      ? (r: ConnectionRow) => numberOr(r.down)
      : sort === "up"
        ? (r: ConnectionRow) => numberOr(r.up)
        : (r: ConnectionRow) => numberOr(ageOf(r, atMs));
  return rows.sort((a, b) => key(b) - key(a) || byId(a, b));
}

export interface ProcessGroup {
  process: string;
  count: number;
  up: number;
  down: number;
  /** The longest age among the group's rows, or null when none has one. */
  elapsed: number | null;
}

/** One group per process (the empty process forms one group), the busiest first. */
export function aggregateByProcess(rows: readonly ConnectionRow[], atMs: number | null = null): ProcessGroup[] {
  const groups = new Map<string, ProcessGroup>();
  for (const row of rows) {
    const name = typeof row.process === "string" ? row.process : "";
    let g = groups.get(name);
    if (!g) {
      g = { process: name, count: 0, up: 0, down: 0, elapsed: null };
      groups.set(name, g);
    }
    g.count += 1;
    g.up += Number.isFinite(row.up) ? row.up : 0;
    g.down += Number.isFinite(row.down) ? row.down : 0;
    const age = ageOf(row, atMs);
    if (age !== null && (g.elapsed === null || age > g.elapsed)) g.elapsed = age;
  }
  // A stable sort keeps first-seen order among equal totals.
  return [...groups.values()].sort((a, b) => b.up + b.down - (a.up + a.down));
}

/** The first character of the trimmed name, upper-cased ("?" for a blank name), and its colour pair 0…5. */
export function processAvatar(name: string): { letter: string; pair: number } {
  const trimmed = name.trim();
  if (!trimmed) return { letter: "?", pair: 0 };
  let hash = 0;
  for (let i = 0; i < trimmed.length; i++) hash = (Math.imul(hash, 31) + trimmed.charCodeAt(i)) >>> 0;
  const first = String.fromCodePoint(trimmed.codePointAt(0)!);
  return { letter: first.toUpperCase(), pair: hash % 6 };
}

export interface DetailField {
  key: "target" | "network" | "type" | "rule" | "chains" | "process" | "id";
  labelKey: string;
  value: string;
}

/** The fields of the details dialog, in order. */
export function connectionDetailFields(row: ConnectionRow): DetailField[] {
  const text = (value: unknown) => (typeof value === "string" ? value : value == null ? "" : String(value));
  return [
    { key: "target", labelKey: "col.target", value: text(row.host) },
    { key: "network", labelKey: "workflow.network", value: text(row.network) },
    { key: "type", labelKey: "workflow.type", value: text(row.kind) },
    { key: "rule", labelKey: "col.rule", value: text(row.rule) },
    { key: "chains", labelKey: "col.chains", value: text(row.chains) },
    { key: "process", labelKey: "col.process", value: text(row.process_path) || text(row.process) },
    { key: "id", labelKey: "workflow.id", value: text(row.id) },
  ];
}

/** What "copy all" copies: the detail fields plus the byte counts and the age, as JSON indented by two. */
export function connectionDetailJson(row: ConnectionRow): string {
  const record: Record<string, unknown> = {};
  for (const f of connectionDetailFields(row)) record[f.key] = f.value;
  record.upload = row.up;
  record.download = row.down;
  record.elapsed_ms = row.elapsed_ms ?? null;
  return JSON.stringify(record, null, 2);
}

// The connection list's arithmetic, kept apart from the view so that it can be checked on its own.
import type { ConnectionRow, ConnectionsChange, ConnectionsPayload } from "../../ipc/client";

export type SortOrder = "default" | "down" | "up" | "age";
export const SORT_ORDERS: readonly SortOrder[] = ["default", "down", "up", "age"];

export const EMPTY_PAYLOAD: ConnectionsPayload = { rows: [], upload_total: null, download_total: null, memory: null };

/** Reads a `connections://data` payload; a malformed one counts as an empty list. */
export function readPayload(value: unknown): ConnectionsPayload {
  if (value === null || typeof value !== "object") return EMPTY_PAYLOAD;
  const p = value as Partial<ConnectionsPayload>;
  return {
    rows: Array.isArray(p.rows) ? p.rows : [],
    upload_total: typeof p.upload_total === "number" ? p.upload_total : null,
    download_total: typeof p.download_total === "number" ? p.download_total : null,
    memory: typeof p.memory === "number" ? p.memory : null,
    ...(typeof p.at_ms === "number" ? { at_ms: p.at_ms } : {}),
    ...(typeof p.truncated === "number" ? { truncated: p.truncated } : {}),
  };
}

const lower = (text: unknown) => (typeof text === "string" ? text.toLowerCase() : "");

// When each row object arrived: its `elapsed_ms` is the age at that payload's `at_ms`.
const stamps = new WeakMap<ConnectionRow, number>();
const stamped = (row: ConnectionRow, atMs: number | null) => {
  if (atMs !== null) stamps.set(row, atMs);
  return row;
};

/** A row's age at `atMs`: its age when it came, moved on by the time since (the engine's start stays). */
export function ageOf(row: ConnectionRow, atMs: number | null): number | null {
  if (typeof row.elapsed_ms !== "number") return null;
  const stamp = stamps.get(row);
  return stamp === undefined || atMs === null ? row.elapsed_ms : row.elapsed_ms + (atMs - stamp);
}

const ROW_FIELDS = ["id", "host", "network", "kind", "rule", "chains", "process", "process_path", "up", "down"] as const;
const sameRow = (kept: ConnectionRow, row: ConnectionRow, atMs: number | null) =>
  ROW_FIELDS.every((field) => kept[field] === row[field]) && ageOf(kept, atMs) === row.elapsed_ms;

/**
 * The rows of a new whole table, where every row that did not change since the rows before is the
 * previous row object (its age moved on with the clock alone): its drawn row is not drawn again and
 * its search text is not built again. The previous list itself comes back when nothing changed.
 */
export function mergeRows(previous: ConnectionRow[], next: ConnectionRow[], atMs: number | null = null): ConnectionRow[] {
  if (previous.length === 0) return next.map((row) => stamped(row, atMs));
  const before = new Map<string, ConnectionRow>();
  for (const row of previous) before.set(row.id, row);
  let changed = previous.length !== next.length;
  const merged = next.map((row, i) => {
    const kept = before.get(row.id);
    if (kept !== undefined && sameRow(kept, row, atMs)) {
      if (previous[i] !== kept) changed = true;
      return kept;
    }
    changed = true;
    return stamped(row, atMs);
  });
  return changed ? merged : previous;
}

/** The rows a page holds: the last whole table with the changes since folded in. */
export interface ConnectionTable extends Omit<ConnectionsPayload, "at_ms"> {
  /** The native clock of the last payload, which the rows' ages are counted to; null when unknown. */
  at_ms: number | null;
  /** Whether a whole table came: changes before it have nothing to apply to and are left alone. */
  whole: boolean;
}
export const EMPTY_TABLE: ConnectionTable = { ...EMPTY_PAYLOAD, at_ms: null, whole: false };

const numberOrNull = (value: unknown) => (typeof value === "number" ? value : null);

/**
 * Folds a `connections://data` payload into the table. A whole table replaces the rows (unchanged
 * ones keep their objects); a change touches only the rows it names, in time proportional to it,
 * apart from one pass that copies the list when a row closed or changed. Unchanged rows keep their
 * place; new ones come last.
 */
export function applyUpdate(table: ConnectionTable, value: unknown): ConnectionTable {
  const change = value !== null && typeof value === "object" && Array.isArray((value as ConnectionsChange).changed)
    ? (value as ConnectionsChange)
    : null;
  if (change === null) {
    const next = readPayload(value);
    const atMs = numberOrNull(next.at_ms);
    return { ...next, rows: mergeRows(table.rows, next.rows, atMs), at_ms: atMs, whole: true };
  }
  if (!table.whole) return table;
  const atMs = numberOrNull(change.at_ms);
  const closed = new Set(Array.isArray(change.closed) ? change.closed : []);
  const replaced = new Map<string, ConnectionRow>();
  for (const row of change.changed) replaced.set(row.id, row);
  let rows = table.rows;
  if (closed.size > 0 || replaced.size > 0) {
    rows = [];
    for (const row of table.rows) {
      if (closed.has(row.id)) continue;
      const next = replaced.get(row.id);
      if (next === undefined) {
        rows.push(row);
      } else {
        rows.push(stamped(next, atMs));
        replaced.delete(row.id);
      }
    }
    for (const row of replaced.values()) rows.push(stamped(row, atMs));
  }
  return {
    rows,
    upload_total: numberOrNull(change.upload_total),
    download_total: numberOrNull(change.download_total),
    memory: numberOrNull(change.memory),
    ...(typeof change.truncated === "number" ? { truncated: change.truncated } : {}),
    at_ms: atMs ?? table.at_ms,
    whole: true,
  };
}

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
export function shownRows(rows: readonly ConnectionRow[], filter: string, sort: SortOrder, atMs: number | null = null): ConnectionRow[] {
  const needle = filter.trim().toLowerCase();
  const passing = needle ? rows.filter((r) => searchText(r).includes(needle)) : [...rows];
  return sortConnections(passing, sort, atMs);
}

const byId = (a: ConnectionRow, b: ConnectionRow) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);
const numberOr = (value: number | null | undefined) => (typeof value === "number" && Number.isFinite(value) ? value : -1);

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

/** Drops the row `id` from a payload (a closed connection leaves at once; the next payload confirms it). */
export function withoutRow<P extends { rows: ConnectionRow[] }>(payload: P, id: string): P {
  if (!payload.rows.some((r) => r.id === id)) return payload;
  return { ...payload, rows: payload.rows.filter((r) => r.id !== id) };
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

// The connection table a page holds: the stream's payloads (whole tables and the changes between
// them) folded into rows, each unchanged row kept as the same object, and each row's age counted on
// the native clock of the payloads.
import type { ConnectionRow, ConnectionsChange, ConnectionsPayload } from "../ipc/client";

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

const ROW_FIELDS = [
  "id",
  "host",
  "network",
  "kind",
  "rule",
  "chains",
  "process",
  "process_path",
  "up",
  "down",
] as const;
const sameRow = (kept: ConnectionRow, row: ConnectionRow, atMs: number | null) =>
  ROW_FIELDS.every((field) => kept[field] === row[field]) && ageOf(kept, atMs) === row.elapsed_ms;

/**
 * The rows of a new whole table, where every row that did not change since the rows before is the
 * previous row object (its age moved on with the clock alone): its drawn row is not drawn again and
 * its search text is not built again. The previous list itself comes back when nothing changed.
 */
export function mergeRows(
  previous: ConnectionRow[],
  next: ConnectionRow[],
  atMs: number | null = null,
): ConnectionRow[] {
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
  const change =
    value !== null && typeof value === "object" && Array.isArray((value as ConnectionsChange).changed)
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

/** Drops the row `id` from a payload (a closed connection leaves at once; the next payload confirms it). */
export function withoutRow<P extends { rows: ConnectionRow[] }>(payload: P, id: string): P {
  if (!payload.rows.some((r) => r.id === id)) return payload;
  return { ...payload, rows: payload.rows.filter((r) => r.id !== id) };
}

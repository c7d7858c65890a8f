// Small helpers that several pages share.
export { actionsForSource, isRestartingError } from "../ipc/notices";
export { CHECK_IDS } from "./navigation";

export interface ConnectionRow {
  id: string;
  host?: string;
  network?: string;
  kind?: string;
  rule?: string;
  chains?: string;
  process?: string;
  process_path?: string;
  up?: number;
  down?: number;
  elapsed_ms?: number;
  [field: string]: unknown;
}

export type ConnectionSortKey = "default" | "down" | "up" | "age";

const SORT_FIELD: Readonly<Record<string, "down" | "up" | "elapsed_ms">> = { down: "down", up: "up", age: "elapsed_ms" };

/** Rows in display order: by the chosen field, largest first, then by id; "default" keeps the order given. */
export function sortConnections<T extends ConnectionRow>(rows: readonly T[], key: string): T[] {
  const field = SORT_FIELD[key];
  if (!field) return [...rows];
  const value = (row: T) => (typeof row[field] === "number" ? (row[field] as number) : -1);
  return [...rows].sort((a, b) => value(b) - value(a) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

export type ConnectionField = "target" | "network" | "type" | "rule" | "chain" | "process" | "id";

/** The fields of a connection's detail view, in display order. */
export function connectionDetailFields(row: ConnectionRow): { field: ConnectionField; value: string }[] {
  const text = (v: unknown) => (typeof v === "string" ? v : v == null ? "" : String(v));
  return [
    { field: "target", value: text(row.host) },
    { field: "network", value: text(row.network) },
    { field: "type", value: text(row.kind) },
    { field: "rule", value: text(row.rule) },
    { field: "chain", value: text(row.chains) },
    { field: "process", value: text(row.process_path) || text(row.process) },
    { field: "id", value: text(row.id) },
  ];
}

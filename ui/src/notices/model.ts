import type { Notice, NoticeAction, NoticeKind, NoticeSnapshot } from "../ipc/types";
import { parseIfString } from "../ipc/parse";

export type { Notice, NoticeAction, NoticeKind, NoticeSnapshot };

export const EMPTY_SNAPSHOT: NoticeSnapshot = { revision: -1, active: [], history: [], navigateTo: null };

const KINDS: readonly NoticeKind[] = ["success", "info", "warning", "error", "progress"];
const ACTIONS: readonly NoticeAction[] = [
  "settings",
  "diagnostics",
  "logs",
  "profiles",
  "nodes",
  "continueSetup",
  "retryDownload",
  "retrySystemProxy",
];

const text = (v: unknown): string => (typeof v === "string" ? v : "");
const count = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const optional = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

/** Reads one notice of a snapshot; anything without an id or a known kind is left out. */
export function asNotice(value: unknown): Notice | null {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.id !== "string" || !v.id || !KINDS.includes(v.kind as NoticeKind)) return null;
  return {
    id: v.id,
    kind: v.kind as NoticeKind,
    code: text(v.code),
    title: text(v.title),
    titleKey: text(v.titleKey),
    description: text(v.description),
    details: text(v.details),
    source: text(v.source),
    operationId: text(v.operationId),
    dedupeKey: text(v.dedupeKey),
    duration: optional(v.duration),
    actions: Array.isArray(v.actions) ? v.actions.filter((a): a is NoticeAction => ACTIONS.includes(a)) : [],
    progress: optional(v.progress),
    createdAt: count(v.createdAt),
    updatedAt: count(v.updatedAt),
    readAt: optional(v.readAt),
    resolvedAt: optional(v.resolvedAt),
    count: count(v.count),
    dismissed: v.dismissed === true,
  };
}

const notices = (v: unknown): Notice[] =>
  Array.isArray(v) ? v.map(asNotice).filter((n): n is Notice => n !== null) : [];

/** Reads a snapshot from an event payload or a reply (an object or its JSON text). */
export function asSnapshot(value: unknown): NoticeSnapshot | null {
  const v = parseIfString(value);
  if (v === null || typeof v !== "object") return null;
  const s = v as Record<string, unknown>;
  if (typeof s.revision !== "number" || !Number.isFinite(s.revision)) return null;
  return {
    revision: s.revision,
    active: notices(s.active),
    history: notices(s.history),
    navigateTo: typeof s.navigateTo === "string" ? s.navigateTo : null,
  };
}

/** A warning or error whose problem has not gone away. */
export const isOpenProblem = (n: Notice): boolean =>
  (n.kind === "warning" || n.kind === "error") && n.resolvedAt === null;
/** Neither running nor an open problem: what "clear completed" removes. */
export const isCompleted = (n: Notice): boolean => n.kind !== "progress" && !isOpenProblem(n);
/** Not read yet; a running operation never counts as unread. */
export const isUnread = (n: Notice): boolean => n.readAt === null && n.kind !== "progress";
export const isResolved = (n: Notice): boolean => n.resolvedAt !== null;

/** Percent shown for a progress value: clamped to 0..100 and rounded; none when not finite. */
export function progressPercent(progress: number | null): number | null {
  if (progress === null || !Number.isFinite(progress)) return null;
  return Math.round(Math.min(100, Math.max(0, progress)));
}

export type HistoryFilter = "all" | "pending";

const shownTime = (n: Notice): number => (n.updatedAt !== 0 ? n.updatedAt : n.createdAt);

/** Rows of the history panel: open problems first, then newest first; the pending filter keeps open problems only. */
export function historyRows(history: readonly Notice[], filter: HistoryFilter): Notice[] {
  const rows = filter === "pending" ? history.filter(isOpenProblem) : [...history];
  return rows.sort((a, b) => Number(isOpenProblem(b)) - Number(isOpenProblem(a)) || shownTime(b) - shownTime(a));
}

export interface HistoryCounts {
  unread: number;
  pending: number;
  completed: number;
}

export function historyCounts(history: readonly Notice[]): HistoryCounts {
  return {
    unread: history.filter(isUnread).length,
    pending: history.filter(isOpenProblem).length,
    completed: history.filter(isCompleted).length,
  };
}

/** The time of a history row: hour and minute in the UI language's form. */
export function rowTime(n: Notice, language: string): string {
  const at = shownTime(n);
  return new Intl.DateTimeFormat(language === "en" ? "en" : "zh-CN", { hour: "2-digit", minute: "2-digit" }).format(at);
}

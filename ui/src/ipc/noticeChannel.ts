// The notice traffic of the notification centre. It goes straight through the
// page API rather than through ipcClient, but only from here: one typed function
// per notification command, and the `app://notifications` subscription.
import { invoke, listen, type UnlistenFn } from "./bridge";

export type NoticeKind = "success" | "info" | "warning" | "error" | "progress";
export type NoticeAction =
  | "settings"
  | "nodes"
  | "logs"
  | "retryDownload"
  | "diagnostics"
  | "continueSetup"
  | "profiles"
  | "retrySystemProxy";

/** What a caller sets of a notice; `publishNotice` fills the rest with the default record. */
export interface NoticeFields {
  kind: NoticeKind;
  id?: string;
  code?: string;
  title?: string;
  titleKey?: string;
  description?: string;
  details?: string;
  operationId?: string;
  dedupeKey?: string;
  source?: string;
  duration?: number | null;
  actions?: NoticeAction[];
  progress?: number | null;
  [field: string]: unknown;
}

export const noticeChannel = {
  /** Stores the notice; resolves with the id of the stored notice. */
  publish: (notice: NoticeFields) => invoke<string>("notification_publish", { notice }),
  /** Resolves the notices of `source`; only those with `code` when a code is given. */
  resolve: (source: string, code?: string) =>
    invoke<null>("notification_resolve", code === undefined ? { source } : { source, code }),
  dismiss: (id: string) => invoke<null>("notification_dismiss", { id }),
  /** The current snapshot (the same value `app://notifications` carries). */
  snapshot: () => invoke<unknown>("notification_snapshot"),
  pause: (id: string, paused: boolean) => invoke<null>("notification_pause", { id, paused }),
  resize: (height: number) => invoke<null>("notification_resize", { height }),
  action: (action: NoticeAction, id: string) => invoke<null>("notification_action", { action, id }),
  /** Marks one notice read, or every notice with `null`. */
  markRead: (id: string | null) => invoke<null>("notification_mark_read", { id }),
  /** Clears the completed notices; resolves with how many were cleared. */
  clearCompleted: () => invoke<number>("notification_clear_completed"),
  restoreCompleted: () => invoke<number>("notification_restore_completed"),
  ackNavigation: () => invoke<null>("notification_ack_navigation"),

  /** Follows the snapshots the native side pushes; the handler receives the payload as it arrives. */
  onNotifications: (fn: (payload: unknown) => void): Promise<UnlistenFn> =>
    listen("app://notifications", (e) => fn(e.payload)),
};

// The notice traffic of the notification centre: one function per notification
// command, and the `app://notifications` subscription, over the typed client.
import { call, onPayload } from "./client";
import type { NoticeAction, NoticeFields } from "./types";

export type { NoticeAction, NoticeFields, NoticeKind } from "./types";

export const noticeChannel = {
  /** Stores the notice; resolves with the id of the stored notice. */
  publish: (notice: NoticeFields) => call("notification_publish", { notice }),
  /** Resolves the notices of `source`; only those with `code` when a code is given. */
  resolve: (source: string, code?: string) =>
    call("notification_resolve", code === undefined ? { source } : { source, code }),
  dismiss: (id: string) => call("notification_dismiss", { id }),
  /** The current snapshot (the same value `app://notifications` carries). */
  snapshot: () => call("notification_snapshot"),
  pause: (id: string, paused: boolean) => call("notification_pause", { id, paused }),
  resize: (height: number) => call("notification_resize", { height }),
  action: (action: NoticeAction, id: string) => call("notification_action", { action, id }),
  /** Marks one notice read, or every notice with `null`. */
  markRead: (id: string | null) => call("notification_mark_read", { id }),
  /** Clears the completed notices; resolves with how many were cleared. */
  clearCompleted: () => call("notification_clear_completed"),
  restoreCompleted: () => call("notification_restore_completed"),
  ackNavigation: () => call("notification_ack_navigation"),

  /** Follows the snapshots the native side pushes. */
  onNotifications: onPayload("app://notifications"),
};

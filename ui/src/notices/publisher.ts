// The notice publisher through which every page reports its operations. Each
// delivery goes through the per-key queue of ipc/notices, so notices of one
// operation reach the native side in the order they were published.
import { logFailureOf } from "../ipc/diagLog";
import { noticeChannel } from "../ipc/noticeChannel";
import {
  RESTARTING_CODE,
  actionsForSource,
  dismissNotice,
  errorText,
  isRestartingError,
  markRestarting,
  publishNotice,
  resolveNotices,
  uiNotices,
  type NoticeAction,
  type NoticeFields,
} from "../ipc/notices";
import { noticeText } from "./texts";

/** How long an operation may run before it shows a progress notice. */
export const PROGRESS_DELAY_MS = 800;

export interface RunOptions {
  /** General text key of the run's title; the plain title is then left empty. */
  titleKey?: string;
  /** "error-only" publishes neither progress nor success; a success resolves the source instead. */
  feedback?: "error-only";
  /** Actions of the success notice. */
  nextActions?: NoticeAction[];
}

export type RunResult<T> = { ok: true; value: T } | { ok: false; error: unknown };

let runCounter = 0;

export const notices = {
  publish: (notice: NoticeFields): Promise<void> => publishNotice(notice),
  resolve: (source: string, code?: string): Promise<void> => resolveNotices(source, code),
  dismiss: (id: string): Promise<void> => dismissNotice(id),

  start(source: string, title: string, description = ""): Promise<void> {
    return publishNotice({ kind: "progress", title, description, source, operationId: source });
  },
  success(description: string, source: string, title = ""): Promise<void> {
    return publishNotice({ kind: "success", title, description, source, operationId: source });
  },
  info(description: string, source: string): Promise<void> {
    return publishNotice({ kind: "info", description, source, operationId: source });
  },
  error: uiNotices.error,

  /**
   * Carries out a notice's action. A refusal (the notice is no longer active, the
   * engine is starting, ...) comes back as text only, so it is shown as a notice.
   */
  action(action: NoticeAction, id: string): void {
    noticeChannel.action(action, id).catch((error: unknown) => uiNotices.error(error, "notification-action"));
  },

  /** Marks one notice read, or every notice with `null`; a failure is only logged. */
  markRead(id: string | null): void {
    noticeChannel.markRead(id).catch(logFailureOf("notification_mark_read"));
  },

  /**
   * Runs `task` with feedback: a progress notice once it has run 800 ms, then a
   * success or an error notice of the same operation. Never throws.
   */
  async run<T>(
    source: string,
    title: string,
    task: () => Promise<T>,
    successText?: string,
    options: RunOptions = {},
  ): Promise<RunResult<T>> {
    runCounter += 1;
    const titleKey = options.titleKey ?? "";
    const shared = {
      source,
      operationId: `${source}:${Date.now()}:${runCounter}`,
      dedupeKey: source,
      titleKey,
      title: titleKey ? "" : title,
    };
    const quiet = options.feedback === "error-only";
    const timer = quiet
      ? undefined
      : setTimeout(() => void publishNotice({ ...shared, kind: "progress" }), PROGRESS_DELAY_MS);
    try {
      const value = await task();
      clearTimeout(timer);
      if (quiet) void resolveNotices(source);
      else {
        void publishNotice({
          ...shared,
          kind: "success",
          title: "",
          description: successText || title,
          actions: options.nextActions ?? [],
        });
      }
      return { ok: true, value };
    } catch (error) {
      clearTimeout(timer);
      if (isRestartingError(error)) {
        // The engine is restarting and the operation will be retried: not a failure.
        markRestarting(source);
        void publishNotice({
          ...shared,
          kind: "info",
          code: RESTARTING_CODE,
          description: noticeText(RESTARTING_CODE),
        });
      } else {
        void publishNotice({ ...shared, kind: "error", details: errorText(error), actions: actionsForSource(source) });
      }
      return { ok: false, error };
    }
  },
};

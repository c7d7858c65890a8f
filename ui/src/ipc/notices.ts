// Publishing, resolving and dismissing notices from the UI. Each delivery is
// ordered per key, so that a later delivery never overtakes an earlier one of the
// same key; a failed delivery is logged and otherwise dropped.
import { logFailure } from "./diagLog";
import { errorText } from "./errors";
import { noticeChannel, type NoticeAction, type NoticeFields } from "./noticeChannel";

export type { NoticeAction, NoticeFields, NoticeKind } from "./noticeChannel";
export { errorText };

const pending = new Map<string, Promise<void>>();

/** Runs `send` after the previous delivery of `key` settled; never rejects. */
export function deliverInOrder(key: string, send: () => Promise<unknown>): Promise<void> {
  const previous = pending.get(key) ?? Promise.resolve();
  const next = previous.then(send).then(
    () => undefined,
    (error: unknown) => logFailure("notification delivery", error),
  );
  pending.set(key, next);
  void next.then(() => {
    if (pending.get(key) === next) pending.delete(key);
  });
  return next;
}

function firstNonEmpty(...values: (string | undefined)[]): string {
  for (const v of values) if (v) return v;
  return "notification";
}

export function publishNotice(fields: NoticeFields): Promise<void> {
  const notice: NoticeFields = {
    id: "",
    code: "",
    title: "",
    titleKey: "",
    description: "",
    details: "",
    operationId: "",
    dedupeKey: "",
    source: "ui",
    duration: null,
    actions: [],
    progress: null,
    ...fields,
  };
  const key = firstNonEmpty(fields.dedupeKey, fields.operationId, fields.source, fields.id);
  return deliverInOrder(key, () => noticeChannel.publish(notice));
}

export function resolveNotices(source: string, code?: string): Promise<void> {
  return deliverInOrder(source, () => noticeChannel.resolve(source, code));
}

export function dismissNotice(id: string): Promise<void> {
  return deliverInOrder(id, () => noticeChannel.dismiss(id));
}

/** Marker of native errors refused while the engine restarts. */
export function isRestartingError(error: unknown): boolean {
  return errorText(error).includes("core:restarting");
}

/** Page actions that an error notice of the operation `source` offers. */
export function actionsForSource(source: string): NoticeAction[] {
  if (source.includes("copy") || source.includes("export")) return [];
  if (source.startsWith("setting") || source.startsWith("update")) return ["settings"];
  if (source.startsWith("profile") || source.startsWith("snapshot")) return ["profiles"];
  if (source.startsWith("logs")) return ["logs"];
  return ["diagnostics"];
}

export const RESTARTING_CODE = "core.restarting";
const restartingSources = new Set<string>();

/** Remembers a source whose operation waits for the engine; resolved by `uiNotices.resolveRestarting`. */
export function markRestarting(source: string): void {
  restartingSources.add(source);
}

/** The UI's way to report a failed action as a notice. */
export const uiNotices = {
  error(error: unknown, source: string, title = ""): void {
    const details = errorText(error);
    if (isRestartingError(error)) {
      // Refused because the engine is restarting: not a failure of the action; the
      // notice is resolved once the engine runs again.
      markRestarting(source);
      void publishNotice({ kind: "info", code: RESTARTING_CODE, title, details, source, operationId: source });
      return;
    }
    void publishNotice({
      kind: "error",
      title,
      details,
      source,
      operationId: source,
      actions: actionsForSource(source),
    });
  },
  resolveRestarting(): void {
    for (const source of restartingSources) void resolveNotices(source, RESTARTING_CODE);
    restartingSources.clear();
  },
};

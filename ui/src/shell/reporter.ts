import { reportToLog } from "../ipc/diagLog";

export { reportToLog };

export const HEARTBEAT_MS = 2000;

function rejectionText(reason: unknown): string {
  if (reason instanceof Error && typeof reason.stack === "string" && reason.stack) return reason.stack;
  if (reason !== null && typeof reason === "object" && typeof (reason as { stack?: unknown }).stack === "string") {
    return (reason as { stack: string }).stack;
  }
  try {
    return String(reason);
  } catch {
    return "unprintable rejection";
  }
}

/** Reports uncaught errors and unhandled rejections, and writes a heartbeat every 2 s. */
export function installReporter(target: Window = window): () => void {
  const onError = (e: ErrorEvent) => reportToLog("error", `${e.message} @ ${e.filename}:${e.lineno}:${e.colno}`);
  const onRejection = (e: PromiseRejectionEvent) => reportToLog("rejection", rejectionText(e.reason));
  target.addEventListener("error", onError);
  target.addEventListener("unhandledrejection", onRejection);
  const heartbeat = target.setInterval(() => reportToLog("heartbeat", "alive"), HEARTBEAT_MS);
  return () => {
    target.removeEventListener("error", onError);
    target.removeEventListener("unhandledrejection", onRejection);
    target.clearInterval(heartbeat);
  };
}

import { hasBridge, invoke } from "../ipc/bridge";

export const MAX_LINE = 2000;
export const HEARTBEAT_MS = 2000;

/** Cuts `text` to at most `max` UTF-16 units without splitting a surrogate pair. */
export function cutOnCodePoint(text: string, max: number): string {
  if (text.length <= max) return text;
  const code = text.charCodeAt(max - 1);
  // A high surrogate at the end would be half a character, which the native side rejects.
  const end = code >= 0xd800 && code <= 0xdbff ? max - 1 : max;
  return text.slice(0, end);
}

export function logLine(tag: string, text: string): string {
  return cutOnCodePoint(`[${tag}] ${text}`, MAX_LINE);
}

/** Sends one line to the native log; never throws, never retries. */
export function reportToLog(tag: string, text: string): void {
  try {
    if (!hasBridge()) return;
    invoke("diag_log", { line: logLine(tag, text) }).catch(() => {});
  } catch {
    // The reporter must never become a source of errors itself.
  }
}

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
  const onError = (e: ErrorEvent) =>
    reportToLog("error", `${e.message} @ ${e.filename}:${e.lineno}:${e.colno}`);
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

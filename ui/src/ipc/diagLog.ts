// The native diagnostics log: the one home of `diag_log`. Lines go straight
// through the page API, not through ipcClient, so that the log still works when
// everything else on the page has broken.
import { hasBridge, invoke } from "./bridge";
import { errorText } from "./errors";

export const MAX_LINE = 2000;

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

// A line the log refused cannot be written to that same log, and the console of
// the window is read by nobody: dropping it is all that is left.
const dropUnloggedLine = (): void => undefined;

/** Sends one line to the native log; never throws, never retries. */
export function reportToLog(tag: string, text: string): void {
  try {
    if (!hasBridge()) return;
    invoke("diag_log", { line: logLine(tag, text) }).catch(dropUnloggedLine);
  } catch {
    // The reporter must never become a source of errors itself.
  }
}

/**
 * Records a failed call whose failure the user is not shown: on the console and
 * as an "ipc" line of the native log. `what` names the call ("core_status").
 */
export function logFailure(what: string, error: unknown): void {
  console.error(`${what} failed`, error);
  reportToLog("ipc", `${what} failed: ${errorText(error)}`);
}

/** `logFailure` for `what`, in the shape a promise's rejection handler takes. */
export function logFailureOf(what: string): (error: unknown) => void {
  return (error) => logFailure(what, error);
}

/**
 * The page API: the one place where the UI touches the native web-view shell.
 *
 * Contract with the native side (keep both sides in step):
 *
 * - Invoke. The shell registers a script message handler with reply named
 *   `velmoranIpc`. The page calls
 *     window.webkit.messageHandlers.velmoranIpc.postMessage(text)
 *   where `text` is the JSON text of {"cmd": <command name>, "args": <object>}.
 *   The call's promise resolves with one JSON text:
 *     {"ok": <reply value>}   on success (a command without value answers {"ok": null})
 *     {"err": <error value>}  on failure (a text, or the object of core_start)
 *   A rejected postMessage promise (transport failure) rejects the invoke with
 *   the rejection's message text. The shell's own commands go the same way under
 *   their plug-in names: "plugin:app|version" (reply: the version text) and
 *   "plugin:window|start_dragging" (reply: null); the shell checks the calling
 *   window's grants for those.
 *
 * - Events. The shell delivers a native event to a page by evaluating
 *     window.__velmoranEmit(name, payloadText)
 *   with `name` the event name ("core://status") and `payloadText` the JSON text
 *   of the payload. Every listener of that name receives {event, payload}. The
 *   shell sends every event to every window of the application; listening needs
 *   no message to the native side.
 */

export type UnlistenFn = () => Promise<void>;
export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}
export type EventHandler<T = unknown> = (event: BridgeEvent<T>) => void;

interface MessageHandler {
  postMessage(text: string): Promise<unknown>;
}
interface BridgeWindow {
  webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  __velmoranEmit?: (name: string, payloadText: string) => void;
}

export const HANDLER_NAME = "velmoranIpc";

function bridgeWindow(): BridgeWindow | undefined {
  return typeof window === "undefined" ? undefined : (window as unknown as BridgeWindow);
}

function handler(): MessageHandler | undefined {
  return bridgeWindow()?.webkit?.messageHandlers?.[HANDLER_NAME];
}

/** True when the native shell's message handler is present in this page. */
export function hasBridge(): boolean {
  return handler() !== undefined;
}

function errorText(reason: unknown): string {
  if (reason instanceof Error) return reason.message;
  return typeof reason === "string" ? reason : String(reason);
}

/** Calls a native command; resolves with its JSON reply, rejects with its error value. */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const target = handler();
  if (!target) throw "IPC bridge unavailable";
  let replyText: unknown;
  try {
    replyText = await target.postMessage(JSON.stringify({ cmd, args }));
  } catch (reason) {
    throw errorText(reason);
  }
  if (typeof replyText !== "string") throw `malformed reply to ${cmd}`;
  let reply: unknown;
  try {
    reply = JSON.parse(replyText);
  } catch {
    throw `malformed reply to ${cmd}`;
  }
  if (reply !== null && typeof reply === "object") {
    if ("err" in reply) throw (reply as { err: unknown }).err;
    if ("ok" in reply) return (reply as { ok: T }).ok;
  }
  throw `malformed reply to ${cmd}`;
}

const listeners = new Map<string, Set<EventHandler>>();

function deliver(name: string, payloadText: string): void {
  const set = listeners.get(name);
  if (!set || set.size === 0) return;
  let payload: unknown;
  try {
    payload = JSON.parse(payloadText);
  } catch {
    payload = payloadText;
  }
  for (const h of [...set]) {
    try {
      h({ event: name, payload });
    } catch (error) {
      // One failing listener must not starve the others; the error still reaches
      // the page's error event (and so the log reporter).
      if (typeof window.reportError === "function") window.reportError(error);
      else console.error(error);
    }
  }
}

const w = bridgeWindow();
if (w) w.__velmoranEmit = deliver;

/** Follows a native event; resolves with the function that stops following it. */
export function listen<T = unknown>(name: string, fn: EventHandler<T>): Promise<UnlistenFn> {
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  // Wrap so that the same function can listen twice and unlisten each registration alone.
  const entry: EventHandler = (e) => fn(e as BridgeEvent<T>);
  set.add(entry);
  return Promise.resolve(async () => {
    listeners.get(name)?.delete(entry);
  });
}

/** The application's version text from the packaged configuration. */
export function appVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}

/** Starts a native drag of the calling window (main window only). */
export function startDragging(): Promise<void> {
  return invoke<void>("plugin:window|start_dragging");
}

// Test double of the native shell for Vitest: answers invokes from a table of
// command handlers, records every call, and emits native events the way the
// shell does (a JSON text through window.__velmoranEmit). Like the real shell it
// always answers the deliveries a page makes of its own accord (a notice
// published or resolved, a line of the native log); a test takes one over with
// `handle`, and `callsOf` records them all the same.
import { HANDLER_NAME } from "./bridge";

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown>;
}
/** Returns the reply value, or throws the error value. May be async. */
export type CommandHandler = (args: Record<string, unknown>) => unknown;

export interface FakeShell {
  calls: RecordedCall[];
  handle(cmd: string, fn: CommandHandler): void;
  emit(name: string, payload: unknown): void;
  callsOf(cmd: string): Record<string, unknown>[];
  remove(): void;
}

interface ShellWindow {
  webkit?: { messageHandlers?: Record<string, unknown> };
  __velmoranEmit?: (name: string, payloadText: string) => void;
}

const ALWAYS_ANSWERED: [string, CommandHandler][] = [
  ["diag_log", () => null],
  ["notification_publish", () => "n"],
  ["notification_resolve", () => null],
];

export function installFakeShell(): FakeShell {
  const handlers = new Map<string, CommandHandler>(ALWAYS_ANSWERED);
  const calls: RecordedCall[] = [];
  const w = window as unknown as ShellWindow;
  w.webkit = {
    messageHandlers: {
      [HANDLER_NAME]: {
        async postMessage(text: string): Promise<string> {
          const { cmd, args } = JSON.parse(text) as RecordedCall;
          calls.push({ cmd, args });
          const fn = handlers.get(cmd);
          if (!fn) return JSON.stringify({ err: `Command ${cmd} not found` });
          try {
            const value = await fn(args);
            return JSON.stringify({ ok: value === undefined ? null : value });
          } catch (err) {
            return JSON.stringify({ err });
          }
        },
      },
    },
  };
  return {
    calls,
    handle(cmd, fn) {
      handlers.set(cmd, fn);
    },
    emit(name, payload) {
      w.__velmoranEmit?.(name, JSON.stringify(payload));
    },
    callsOf(cmd) {
      return calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
    remove() {
      delete w.webkit;
    },
  };
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (error: unknown) => void;
}

/** A promise the test settles when it chooses (a reply held back, a write still running). */
export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/**
 * Makes the document hidden or visible, as the web view does when its window is closed to the
 * status menu or shown again, and tells the page with a `visibilitychange` event. Tests that hide
 * it show it again when they end.
 */
export function setDocumentHidden(hidden: boolean): void {
  if (hidden) {
    Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true });
    Object.defineProperty(document, "hidden", { value: true, configurable: true });
  } else {
    // The document's own answers again.
    delete (document as { visibilityState?: unknown }).visibilityState;
    delete (document as { hidden?: unknown }).hidden;
  }
  document.dispatchEvent(new Event("visibilitychange"));
}

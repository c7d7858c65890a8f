// Whether the document is hidden: the window closed to the status menu, minimized or otherwise
// off the screen. Pages that take live data stop taking it while nobody sees them and read fresh
// figures when they are seen again.
import { useEffect, useRef } from "react";

/** True while the document is hidden; a document without the property counts as visible. */
export function documentHidden(): boolean {
  return typeof document !== "undefined" && document.visibilityState === "hidden";
}

/**
 * Calls `onChange` with the new state each time the document turns hidden or visible again (a
 * repeated event with an unchanged state is passed over). Answers the function that stops it.
 */
export function watchVisibility(onChange: (hidden: boolean) => void): () => void {
  if (typeof document === "undefined") return () => {};
  let hidden = documentHidden();
  const listener = () => {
    const now = documentHidden();
    if (now === hidden) return;
    hidden = now;
    onChange(now);
  };
  document.addEventListener("visibilitychange", listener);
  return () => document.removeEventListener("visibilitychange", listener);
}

/** `watchVisibility` for the life of a component; the latest `onChange` is the one called. */
export function useVisibilityChange(onChange: (hidden: boolean) => void): void {
  const latest = useRef(onChange);
  latest.current = onChange;
  useEffect(() => watchVisibility((hidden) => latest.current(hidden)), []);
}

/**
 * A stream subscription that follows the document's visibility: joined once `ready` (the event
 * listeners) has resolved while the document is visible, left while it is hidden (after
 * `onHidden`), joined anew when it is seen again, and left by `stop`. The subscribe and unsubscribe
 * calls go out one after the other, each once the one before has settled, so that a window hidden
 * and shown again quickly ends subscribed. `hidden` answers the state the subscription follows.
 */
export function visibleSubscription(options: {
  ready: Promise<unknown>;
  subscribe: () => Promise<unknown>;
  unsubscribe: () => Promise<unknown>;
  onReadyFailed: (error: unknown) => void;
  onHidden?: () => void;
}): { hidden: () => boolean; stop: () => void } {
  let hiddenNow = documentHidden();
  let stopped = false;
  let listening = false;
  let subscribed = false;
  let calls: Promise<unknown> = Promise.resolve();
  const subscribe = () => {
    subscribed = true;
    calls = calls.then(options.subscribe);
  };
  const unsubscribe = () => {
    if (!subscribed) return;
    subscribed = false;
    calls = calls.then(options.unsubscribe).catch(() => {});
  };
  options.ready.then(() => {
    if (stopped) return;
    listening = true;
    if (!hiddenNow) subscribe();
  }, options.onReadyFailed);
  const stopWatching = watchVisibility((nowHidden) => {
    hiddenNow = nowHidden;
    if (!listening) return;
    if (nowHidden) {
      options.onHidden?.();
      unsubscribe();
    } else {
      subscribe();
    }
  });
  return {
    hidden: () => hiddenNow,
    stop: () => {
      stopped = true;
      stopWatching();
      unsubscribe();
    },
  };
}

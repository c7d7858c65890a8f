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

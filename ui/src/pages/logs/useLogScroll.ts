// How the log list moves: it follows the newest line unless the user scrolled up, and while
// the pointer is over it or the focus inside it (the reading hold) it shows what it showed,
// keeping the row at the top where it was.
import { useLayoutEffect, useReducer, useRef, useState } from "react";
import type { LogEntry } from "../../ipc/client";
import { ReadingHold } from "./model";

const FOLLOW_RELEASE_PX = 40;
const BOTTOM_SLACK_PX = 2;

interface Anchor {
  key: string;
  offset: number;
  atBottom: boolean;
}

export function useLogScroll() {
  const [follow, setFollow] = useState(true);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const hold = useRef(new ReadingHold());
  const listRef = useRef<HTMLDivElement>(null);
  const anchor = useRef<Anchor | null>(null);

  // Following: every change scrolls to the bottom, unless the user holds the list.
  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list || !follow || hold.current.active) return;
    list.scrollTop = list.scrollHeight;
  });

  const noteAnchor = () => {
    const list = listRef.current;
    if (!list) return;
    const atBottom = list.scrollHeight - list.scrollTop - list.clientHeight <= BOTTOM_SLACK_PX;
    const top = list.getBoundingClientRect().top;
    for (const row of list.querySelectorAll<HTMLElement>("[data-key]")) {
      const box = row.getBoundingClientRect();
      if (box.bottom > top) {
        anchor.current = { key: row.dataset.key!, offset: box.top - top, atBottom };
        return;
      }
    }
    anchor.current = { key: "", offset: 0, atBottom };
  };

  useLayoutEffect(() => {
    const list = listRef.current;
    const noted = anchor.current;
    if (!list || !noted || hold.current.active) return;
    anchor.current = null;
    if (noted.atBottom || !noted.key) return;
    const row = list.querySelector<HTMLElement>(`[data-key="${CSS.escape(noted.key)}"]`);
    if (!row) return;
    const moved = row.getBoundingClientRect().top - list.getBoundingClientRect().top - noted.offset;
    if (Math.abs(moved) > 0.5) list.scrollTop += moved;
  });

  /** Holds or lets go for `reason`; `entries` are the lines the hold keeps showing. */
  const setHold = (reason: "pointer" | "focus", on: boolean, entries: readonly LogEntry[]) => {
    const h = hold.current;
    if (on === h.holds.has(reason)) return;
    const wasActive = h.active;
    if (on && !wasActive) noteAnchor();
    h.hold(reason, on, entries);
    if (wasActive !== h.active) redraw();
  };

  const onScroll = () => {
    const list = listRef.current;
    if (!list) return;
    if (list.scrollHeight - list.scrollTop - list.clientHeight >= FOLLOW_RELEASE_PX) setFollow(false);
  };
  const resumeFollow = () => {
    setFollow(true);
    const list = listRef.current;
    if (list) list.scrollTop = list.scrollHeight;
  };

  return { follow, setFollow, hold, listRef, setHold, onScroll, resumeFollow };
}

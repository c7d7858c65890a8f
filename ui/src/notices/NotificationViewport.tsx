import { useCallback, useEffect, useRef, useState } from "react";
import { logFailureOf } from "../ipc/diagLog";
import { noticeChannel } from "../ipc/noticeChannel";
import type { Notice } from "./model";
import { NoticeToast } from "./NoticeToast";
import { useHistoryOpen, useNoticeSnapshot } from "./NotificationProvider";
import { notices } from "./publisher";

/** How long a toast that left the active list stays to animate out. */
export const LEAVING_MS = 180;
/** Room the notification window keeps round its toasts (shadows, margins). */
const WINDOW_ROOM = 32;

const NONE: readonly Notice[] = [];

/** Toasts that just left the active list, each until its own timer runs out. */
function useLeaving(active: readonly Notice[], suspended: boolean): readonly Notice[] {
  const current = suspended ? NONE : active;
  const [previous, setPrevious] = useState(current);
  const [leaving, setLeaving] = useState<readonly Notice[]>(NONE);
  // Adjusted while rendering, so that a toast that leaves keeps its element.
  if (current !== previous) {
    const ids = new Set(current.map((n) => n.id));
    const gone = previous.filter((n) => !ids.has(n.id));
    setPrevious(current);
    // With the history open nothing is shown, leaving or not.
    setLeaving((list) =>
      suspended ? NONE : [...list.filter((l) => !ids.has(l.id) && !gone.some((g) => g.id === l.id)), ...gone],
    );
  }

  const timers = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  useEffect(() => {
    const pending = timers.current;
    for (const n of leaving) {
      if (pending.has(n.id)) continue;
      const timer = setTimeout(() => {
        pending.delete(n.id);
        setLeaving((list) => list.filter((l) => l.id !== n.id));
      }, LEAVING_MS);
      pending.set(n.id, timer);
    }
    for (const [id, timer] of pending) {
      if (leaving.some((l) => l.id === id)) continue;
      clearTimeout(timer);
      pending.delete(id);
    }
  }, [leaving]);
  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const timer of pending.values()) clearTimeout(timer);
      pending.clear();
    };
  }, []);
  return leaving;
}

/**
 * The toast stack: the snapshot's active notices in its order, then the ones
 * leaving. In the notification window (`standalone`) it asks the native side to
 * fit the window to its height.
 */
export function NotificationViewport({ standalone = false }: { standalone?: boolean }) {
  const { active } = useNoticeSnapshot();
  const { historyOpen } = useHistoryOpen();
  const leaving = useLeaving(active, historyOpen);

  // With the history open every toast is dismissed: the history shows them all.
  const dismissed = useRef(new Set<string>());
  useEffect(() => {
    if (!historyOpen) {
      dismissed.current.clear();
      return;
    }
    for (const n of active) {
      if (dismissed.current.has(n.id)) continue;
      dismissed.current.add(n.id);
      void notices.dismiss(n.id);
    }
  }, [active, historyOpen]);

  const fitWindow = useCallback(
    (element: HTMLElement | null) => {
      if (!standalone || !element) return;
      const resize = () => {
        noticeChannel.resize(element.scrollHeight + WINDOW_ROOM).catch(logFailureOf("notification_resize"));
      };
      resize();
      if (typeof ResizeObserver === "undefined") return;
      const observer = new ResizeObserver(resize);
      observer.observe(element);
      return () => observer.disconnect();
    },
    [standalone],
  );

  if (historyOpen || (active.length === 0 && leaving.length === 0)) return null;
  return (
    <section
      ref={fitWindow}
      className={`vl-notification-viewport${standalone ? " standalone" : ""}`}
      aria-live="polite"
    >
      {/* One list, so that a toast keeps its element when it starts leaving. */}
      {[...active, ...leaving].map((n, i) => (
        <NoticeToast key={n.id} notice={n} leaving={i >= active.length} />
      ))}
    </section>
  );
}

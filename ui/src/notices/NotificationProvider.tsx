import { createContext, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { logFailureOf } from "../ipc/diagLog";
import { noticeChannel } from "../ipc/noticeChannel";
import { releaseSubscription } from "../utils/subscriptions";
import { EMPTY_SNAPSHOT, asSnapshot, type Notice, type NoticeSnapshot } from "./model";
import "./notices.css";

export type { NoticeSnapshot };

interface HistoryState {
  historyOpen: boolean;
  setHistoryOpen: (open: boolean) => void;
}

const SnapshotContext = createContext<NoticeSnapshot>(EMPTY_SNAPSHOT);
const HistoryContext = createContext<HistoryState>({ historyOpen: false, setHistoryOpen: () => {} });

/** The latest notice snapshot of this window. */
export function useNoticeSnapshot(): NoticeSnapshot {
  return useContext(SnapshotContext);
}

/** Whether the history panel is open; while it is, no toasts are shown. */
export function useHistoryOpen(): HistoryState {
  return useContext(HistoryContext);
}

/** The notice of the current history that reports on `operationId`, if any. */
export function useOperationNotice(operationId: string | null | undefined): Notice | undefined {
  const { history } = useNoticeSnapshot();
  return operationId ? history.find((n) => n.operationId === operationId) : undefined;
}

/**
 * Holds the notice snapshot: from `app://notifications` events and one
 * `notification_snapshot` asked once the listener is in place. Only a higher
 * revision replaces the held snapshot, so replies and events may arrive in any order.
 */
export function NotificationProvider({ children }: { children: ReactNode }) {
  const [snapshot, setSnapshot] = useState<NoticeSnapshot>(EMPTY_SNAPSHOT);
  const [historyOpen, setHistoryOpen] = useState(false);
  useEffect(() => {
    let alive = true;
    const offer = (value: unknown) => {
      const next = asSnapshot(value);
      if (!alive || !next) return;
      setSnapshot((held) => (next.revision > held.revision ? next : held));
    };
    const registration = noticeChannel.onNotifications(offer);
    registration
      .then(() => noticeChannel.snapshot())
      .then(offer)
      .catch(logFailureOf("notification_snapshot"));
    return () => {
      alive = false;
      releaseSubscription(registration);
    };
  }, []);
  const history = useMemo(() => ({ historyOpen, setHistoryOpen }), [historyOpen]);
  return (
    <SnapshotContext.Provider value={snapshot}>
      <HistoryContext.Provider value={history}>{children}</HistoryContext.Provider>
    </SnapshotContext.Provider>
  );
}

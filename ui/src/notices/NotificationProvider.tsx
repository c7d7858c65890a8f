import { createContext, useContext, useMemo, useState, type ReactNode } from "react";
import { useNoticeFeed } from "../hooks/notices";
import { EMPTY_SNAPSHOT, type Notice, type NoticeSnapshot } from "./model";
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

/** Holds the notice snapshot of this window (see useNoticeFeed) and whether the history panel is open. */
export function NotificationProvider({ children }: { children: ReactNode }) {
  const snapshot = useNoticeFeed();
  const [historyOpen, setHistoryOpen] = useState(false);
  const history = useMemo(() => ({ historyOpen, setHistoryOpen }), [historyOpen]);
  return (
    <SnapshotContext.Provider value={snapshot}>
      <HistoryContext.Provider value={history}>{children}</HistoryContext.Provider>
    </SnapshotContext.Provider>
  );
}

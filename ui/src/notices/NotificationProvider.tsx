import { createContext, useContext, useEffect, useState, type ReactNode } from "react";
import { invoke, listen } from "../ipc/bridge";
import { parseIfString } from "../ipc/parse";
import { releaseSubscription } from "../utils/subscriptions";

export interface NoticeSnapshot {
  revision: number;
  active: unknown[];
  history: unknown[];
  navigateTo: string | null;
}

const EMPTY: NoticeSnapshot = { revision: -1, active: [], history: [], navigateTo: null };

const SnapshotContext = createContext<NoticeSnapshot>(EMPTY);

/** The latest notice snapshot of this window. */
export function useNoticeSnapshot(): NoticeSnapshot {
  return useContext(SnapshotContext);
}

function asSnapshot(value: unknown): NoticeSnapshot | null {
  const v = parseIfString(value);
  if (v === null || typeof v !== "object") return null;
  const s = v as Partial<NoticeSnapshot>;
  if (typeof s.revision !== "number") return null;
  return {
    revision: s.revision,
    active: Array.isArray(s.active) ? s.active : [],
    history: Array.isArray(s.history) ? s.history : [],
    navigateTo: typeof s.navigateTo === "string" ? s.navigateTo : null,
  };
}

/**
 * Holds the notice snapshot: from `app://notifications` events and one
 * `notification_snapshot` asked once the listener is in place. Only a higher
 * revision replaces the held snapshot, so replies and events may arrive in any order.
 */
export function NotificationProvider({ children }: { children: ReactNode }) {
  const [snapshot, setSnapshot] = useState<NoticeSnapshot>(EMPTY);
  useEffect(() => {
    let alive = true;
    const offer = (value: unknown) => {
      const next = asSnapshot(value);
      if (!alive || !next) return;
      setSnapshot((held) => (next.revision > held.revision ? next : held));
    };
    const registration = listen("app://notifications", (e) => offer(e.payload));
    registration
      .then(() => invoke("notification_snapshot"))
      .then(offer)
      .catch((error: unknown) => console.error("notification snapshot failed", error));
    return () => {
      alive = false;
      releaseSubscription(registration);
    };
  }, []);
  return <SnapshotContext.Provider value={snapshot}>{children}</SnapshotContext.Provider>;
}

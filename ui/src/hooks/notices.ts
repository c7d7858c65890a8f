// The notification centre's notices as a window holds them: the snapshots the
// native side pushes and the one asked once the listener is in place.
import { useEffect, useState } from "react";
import { logFailureOf } from "../ipc/diagLog";
import { noticeChannel } from "../ipc/noticeChannel";
import { EMPTY_SNAPSHOT, asSnapshot, type NoticeSnapshot } from "../notices/model";
import { releaseSubscription } from "../utils/subscriptions";

/**
 * The latest notice snapshot: from `app://notifications` events and one `notification_snapshot`
 * asked once the listener stands. Only a higher revision replaces the held snapshot, so replies
 * and events may arrive in any order.
 */
export function useNoticeFeed(): NoticeSnapshot {
  const [snapshot, setSnapshot] = useState<NoticeSnapshot>(EMPTY_SNAPSHOT);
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
  return snapshot;
}

// The live connection table of the engine, as one page shows it: the subscription to the native
// stream (left while the document is hidden), the payloads folded into the table as they come, and
// the table drawn at most once per frame, or held while paused.
import { useCallback, useEffect, useRef, useState } from "react";
import { ipcClient } from "../ipc/client";
import { resolveNotices, uiNotices } from "../ipc/notices";
import { EMPTY_TABLE, applyUpdate, withoutRow, type ConnectionTable } from "../pages/connections/model";
import { newSubscriberId, releaseSubscription } from "../utils/subscriptions";
import { visibleSubscription } from "../utils/visibility";

/** Runs `draw` once in the next frame however often it is asked for; `cancel` drops a pending one. */
function frameBatcher(draw: () => void): { request: () => void; cancel: () => void } {
  let pending: number | null = null;
  const schedule =
    typeof requestAnimationFrame === "function"
      ? (fn: () => void) => requestAnimationFrame(fn)
      : (fn: () => void) => setTimeout(fn, 16) as unknown as number;
  const unschedule = typeof cancelAnimationFrame === "function" ? cancelAnimationFrame : clearTimeout;
  return {
    request() {
      if (pending !== null) return;
      pending = schedule(() => {
        pending = null;
        draw();
      });
    },
    cancel() {
      if (pending !== null) unschedule(pending);
      pending = null;
    },
  };
}

export interface Connections {
  /** The table drawn: the latest one, or the one held when the pause began. */
  shown: ConnectionTable;
  paused: boolean;
  togglePause: () => void;
  /** Drops a closed connection's row at once (the next payload confirms it). */
  dropRow: (id: string) => void;
}

/**
 * Follows the connection stream (with owning processes) while mounted. While the document is
 * hidden (the window closed to the status menu) it leaves the stream, which spares the engine's
 * table and the process lookups nobody sees, and takes no payload; seen again it subscribes anew,
 * and the new reader's first table, a whole one, comes at once.
 */
export function useConnections(): Connections {
  const [shown, setShown] = useState<ConnectionTable>(EMPTY_TABLE);
  const latest = useRef<ConnectionTable>(EMPTY_TABLE);
  const [paused, setPaused] = useState(false);
  const pausedRef = useRef(false);

  useEffect(() => {
    let live = true;
    const subscriber = newSubscriberId("connections");
    const batcher = frameBatcher(() => {
      if (live && !pausedRef.current) setShown(latest.current);
    });
    const registration = ipcClient.onConnections((value) => {
      if (!live || stream.hidden()) return;
      // Whole tables and changes alike touch only the rows that changed; a change that comes
      // before the first whole table (of a reader this page did not start) is left alone.
      latest.current = applyUpdate(latest.current, value);
      if (!pausedRef.current) batcher.request();
    });
    const stream = visibleSubscription({
      ready: registration,
      subscribe: () =>
        ipcClient.subscribeConnections(subscriber, true).then(
          () => void resolveNotices("connections-stream"),
          (error: unknown) => {
            if (live) uiNotices.error(error, "connections-stream");
          },
        ),
      unsubscribe: () => ipcClient.unsubscribeConnections(subscriber),
      onReadyFailed: (error: unknown) => uiNotices.error(error, "connections-stream"),
      onHidden: () => {
        batcher.cancel();
        // Payloads are not taken while hidden: the next subscription starts from a whole table.
        latest.current = { ...latest.current, whole: false };
      },
    });
    return () => {
      live = false;
      stream.stop();
      batcher.cancel();
      releaseSubscription(registration);
    };
  }, []);

  const togglePause = useCallback(() => {
    const next = !pausedRef.current;
    pausedRef.current = next;
    setPaused(next);
    if (!next) setShown(latest.current);
  }, []);

  const dropRow = useCallback((id: string) => {
    latest.current = withoutRow(latest.current, id);
    setShown((current) => withoutRow(current, id));
  }, []);

  return { shown, paused, togglePause, dropRow };
}

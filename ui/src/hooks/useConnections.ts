// The live connection table of the engine, as one page shows it: the subscription to the native
// stream (left while the document is hidden), the payloads folded into the table as they come, and
// the table drawn at most once per frame, or held while paused.
import { useCallback, useEffect, useRef, useState } from "react";
import { ipcClient } from "../ipc/client";
import { resolveNotices, uiNotices } from "../ipc/notices";
import { newSubscriberId, releaseSubscription } from "../utils/subscriptions";
import { visibleSubscription } from "../utils/visibility";
import { EMPTY_TABLE, applyUpdate, withoutRow, type ConnectionTable } from "./connectionTable";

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
  /**
   * Holds the payloads while the list is flung: nobody reads the figures of rows that fly past,
   * and a payload folded and drawn then lengthens the frame it lands in. On release they are
   * folded into the table in their order and the latest table is drawn in the next frame.
   */
  holdDrawing: (held: boolean) => void;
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
  const heldRef = useRef(false);
  // Payloads taken in while held, folded into the table in their order on release.
  const heldPayloads = useRef<unknown[]>([]);
  const batcherRef = useRef<ReturnType<typeof frameBatcher> | null>(null);

  useEffect(() => {
    let live = true;
    const subscriber = newSubscriberId("connections");
    const batcher = frameBatcher(() => {
      if (live && !pausedRef.current && !heldRef.current) setShown(latest.current);
    });
    batcherRef.current = batcher;
    const registration = ipcClient.onConnections((value) => {
      if (!live || stream.hidden()) return;
      if (heldRef.current) {
        heldPayloads.current.push(value);
        return;
      }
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
        heldPayloads.current = [];
        // Payloads are not taken while hidden: the next subscription starts from a whole table.
        latest.current = { ...latest.current, whole: false };
      },
    });
    return () => {
      live = false;
      batcherRef.current = null;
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

  // Folds the payloads held during a fling into the latest table; answers whether there were any.
  const foldHeld = useCallback(() => {
    const payloads = heldPayloads.current;
    heldPayloads.current = [];
    for (const value of payloads) latest.current = applyUpdate(latest.current, value);
    return payloads.length > 0;
  }, []);

  const dropRow = useCallback(
    (id: string) => {
      foldHeld();
      latest.current = withoutRow(latest.current, id);
      setShown((current) => withoutRow(current, id));
    },
    [foldHeld],
  );

  const holdDrawing = useCallback(
    (held: boolean) => {
      if (heldRef.current === held) return;
      heldRef.current = held;
      if (held) return;
      // What came while held is taken in and drawn in the next frame; a pause keeps holding it.
      if (foldHeld() && !pausedRef.current) batcherRef.current?.request();
    },
    [foldHeld],
  );

  return { shown, paused, togglePause, dropRow, holdDrawing };
}

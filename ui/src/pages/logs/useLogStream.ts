// The engine's log as the Logs view holds it: the kept lines from the native cache and the
// stream, the stream's state, whether the engine runs, and emptying the cache.
import { useCallback, useEffect, useRef, useState } from "react";
import { useText } from "../../i18n";
import { ipcClient, type LogEntry, type LogStreamStatus } from "../../ipc/client";
import { resolveNotices, uiNotices } from "../../ipc/notices";
import { notices } from "../../notices/publisher";
import { newSubscriberId, releaseSubscription } from "../../utils/subscriptions";
import { visibleSubscription } from "../../utils/visibility";
import { ConnectionFolder, LogCursor, readEntries, readSnapshot, type LogSnapshot, type ReadingHold } from "./model";

/** `hold` is the view's reading hold: emptying the cache lets it go. */
export function useLogStream(hold: { readonly current: ReadingHold }) {
  const t = useText();
  const [entries, setEntries] = useState<LogEntry[]>([]);
  const [loading, setLoading] = useState(true);
  const [clearing, setClearing] = useState(false);
  const [connected, setConnected] = useState(false);
  const [coreRunning, setCoreRunning] = useState(false);
  const entriesRef = useRef<LogEntry[]>([]);
  const generation = useRef(-Infinity);
  const cursorRef = useRef<LogCursor>(new LogCursor());
  const folder = useRef(new ConnectionFolder());
  const mounted = useRef(false);
  const clearingNow = useRef(false);

  const append = useCallback((batch: readonly LogEntry[]) => {
    const next = folder.current.append(entriesRef.current, batch, Date.now());
    entriesRef.current = next;
    setEntries(next);
  }, []);
  const replace = useCallback(
    (batch: readonly LogEntry[]) => {
      folder.current.reset();
      entriesRef.current = [];
      append(batch);
    },
    [append],
  );
  const takeStatus = (status: { connected: boolean; generation: number }) => {
    if (status.generation < generation.current) return;
    generation.current = status.generation;
    setConnected(status.connected);
  };

  useEffect(() => {
    mounted.current = true;
    let live = true;
    const cursor = new LogCursor();
    cursorRef.current = cursor;
    const subscriber = newSubscriberId();
    let statusSeen = false;

    const statusReg = ipcClient.onLogsStatus((status: LogStreamStatus) => {
      if (live && !stream.hidden() && status && typeof status.generation === "number") takeStatus(status);
    });
    const coreReg = ipcClient.onCoreStatus((status) => {
      if (!live) return;
      statusSeen = true;
      const running = status?.state === "Running";
      setCoreRunning(running);
      if (!running) setConnected(false);
    });
    const dataReg = ipcClient.onLogs((batch) => {
      if (!live || stream.hidden()) return;
      const accepted = cursor.accept(readEntries(batch));
      if (accepted.length > 0) append(accepted);
    });
    coreReg.then(
      () =>
        ipcClient.coreStatus().then(
          (status) => {
            if (live && !statusSeen) setCoreRunning(status?.state === "Running");
          },
          () => {},
        ),
      () => {},
    );
    // While the document is hidden (the window closed to the status menu) the view leaves the log
    // stream and takes no batch; the engine's lines keep going into the native cache meanwhile.
    // Seen again, it subscribes anew and its reply puts the cache in place of the kept lines, as at
    // mount. The subscribe and unsubscribe calls go out one after the other, each once the one
    // before has settled.
    const stream = visibleSubscription({
      ready: Promise.all([statusReg, coreReg, dataReg]),
      subscribe: () =>
        ipcClient.subscribeLogs(subscriber).then(
          (reply) => {
            if (!live || stream.hidden()) return;
            const snapshot: LogSnapshot = readSnapshot(reply);
            replace(cursor.hydrate(snapshot));
            takeStatus(snapshot);
            setLoading(false);
            void resolveNotices("logs-stream");
          },
          (error: unknown) => {
            if (!live || stream.hidden()) return;
            append(cursor.resume());
            setLoading(false);
            uiNotices.error(error, "logs-stream");
          },
        ),
      unsubscribe: () => ipcClient.unsubscribeLogs(subscriber),
      onReadyFailed: (error: unknown) => {
        if (!live) return;
        setLoading(false);
        uiNotices.error(error, "logs-stream");
      },
      onHidden: () => cursor.pause(),
    });
    return () => {
      live = false;
      mounted.current = false;
      stream.stop();
      setConnected(false);
      for (const reg of [statusReg, coreReg, dataReg]) releaseSubscription(reg);
    };
    // The subscription belongs to the mount.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const clear = async () => {
    if (clearingNow.current || loading) return;
    clearingNow.current = true;
    setClearing(true);
    const cursor = cursorRef.current;
    cursor.pause();
    const result = await notices.run("logs-clear", t("logs.clear"), () => ipcClient.clearLogs(), undefined, {
      feedback: "error-only",
    });
    clearingNow.current = false;
    if (!mounted.current || cursorRef.current !== cursor) return;
    setClearing(false);
    if (result.ok) {
      hold.current.clear();
      replace(cursor.hydrate(readSnapshot(result.value)));
    } else {
      append(cursor.resume());
    }
  };

  return { entries, entriesRef, loading, clearing, connected, coreRunning, mounted, clear };
}

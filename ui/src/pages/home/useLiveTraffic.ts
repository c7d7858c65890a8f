// The Overview's live figures: the engine's speed history, the traffic and connection streams
// while the window is seen, and whether traffic flows right now.
import { useEffect, useRef, useState } from "react";
import { ipcClient, type ConnectionsUpdate, type TrafficSample } from "../../ipc/client";
import { logFailureOf } from "../../ipc/diagLog";
import { newSubscriberId, releaseSubscription } from "../../utils/subscriptions";
import { documentHidden, watchVisibility } from "../../utils/visibility";
import { LiveFeed } from "./liveFeed";
import { finiteOrNull, TRANSFER_WINDOW_MS, type Sample } from "./model";

const REFRESH_MS = 30_000;

// Mounts of the page, so that an unmount's deferred unsubscription is skipped when the page
// was mounted again meanwhile.
let mounts = 0;

const readSamples = (list: unknown): Sample[] | null =>
  Array.isArray(list)
    ? list.map((s: TrafficSample) => ({ up: finiteOrNull(s?.up) ?? 0, down: finiteOrNull(s?.down) ?? 0 }))
    : null;

/**
 * The history, then the streams once the listeners are registered, and every 30 s `reload` and a
 * fresh subscription. While the document is hidden (the window closed to the status menu) nobody
 * sees the figures: the page leaves the streams, its refresh rests and samples that still come are
 * not applied. Seen again, it reads everything afresh: `reload`, the engine's whole speed history
 * (kept natively meanwhile), then the streams, whose first connection table comes at once.
 */
export function useLiveTraffic(reload: () => Promise<void>) {
  // The samples and totals live in the feed; the page itself renders only when traffic starts or
  // stops flowing, not with every sample.
  const [feed] = useState(() => new LiveFeed());
  const lastTrafficAt = useRef(0);
  const [flowing, setFlowing] = useState(false);
  const [hidden, setHidden] = useState(documentHidden);
  const reloadRef = useRef(reload);
  reloadRef.current = reload;

  useEffect(() => {
    let mounted = true;
    const mine = ++mounts;
    const subscriber = newSubscriberId("home");
    let hiddenNow = documentHidden();
    const registrations = [
      ipcClient.onCoreStatus((status) => {
        if (status.state === "Running") return;
        lastTrafficAt.current = 0;
        setFlowing(false);
      }),
      ipcClient.onTraffic((sample: TrafficSample) => {
        if (hiddenNow) return;
        const up = finiteOrNull(sample?.up) ?? 0;
        const down = finiteOrNull(sample?.down) ?? 0;
        feed.push({ up, down });
        if (up > 0 || down > 0) {
          lastTrafficAt.current = Date.now();
          setFlowing(true);
        }
      }),
      ipcClient.onConnections((payload: ConnectionsUpdate) => {
        if (hiddenNow) return;
        const truncated = finiteOrNull(payload?.truncated);
        // A whole table lists its rows; a change says how many there are now.
        const listed =
          "rows" in payload ? (Array.isArray(payload.rows) ? payload.rows.length : null) : finiteOrNull(payload?.count);
        feed.setConnections(
          { up: finiteOrNull(payload?.upload_total), down: finiteOrNull(payload?.download_total) },
          truncated ?? listed,
        );
      }),
    ];
    const subscribe = () => {
      ipcClient.subscribeTraffic(subscriber).catch(logFailureOf("subscribe_traffic"));
      ipcClient.subscribeConnections(subscriber, false).catch(logFailureOf("subscribe_connections"));
    };
    const unsubscribe = () => {
      ipcClient.unsubscribeTraffic(subscriber).catch(logFailureOf("unsubscribe_traffic"));
      ipcClient.unsubscribeConnections(subscriber).catch(logFailureOf("unsubscribe_connections"));
    };
    const listening = Promise.all(registrations);
    listening.catch(logFailureOf("home listeners"));
    // Runs `then` once the listeners are registered; never when one of them failed.
    const whenListening = (then: () => void) => void listening.then(then, () => {});
    // Samples that came before the history stay after it. A page seen again after it was hidden
    // reads the history once more (below) and puts it in place of every sample held, then joins the
    // streams again, so that no sample comes twice; a history of the mount that answers only then
    // is not applied.
    let shown = 0;
    ipcClient.trafficHistory().then((history) => {
      const samples = readSamples(history);
      if (mounted && shown === 0 && samples && samples.length > 0) feed.prepend(samples);
    }, logFailureOf("traffic_history"));
    whenListening(() => {
      if (mounted && !hiddenNow) subscribe();
    });
    let timer: number | undefined;
    const arm = () => {
      window.clearInterval(timer);
      timer = window.setInterval(() => {
        void reloadRef.current();
        subscribe();
      }, REFRESH_MS);
    };
    if (!hiddenNow) arm();
    const stopWatching = watchVisibility((nowHidden) => {
      hiddenNow = nowHidden;
      setHidden(nowHidden);
      if (nowHidden) {
        window.clearInterval(timer);
        timer = undefined;
        shown += 1;
        whenListening(() => {
          if (mounted && hiddenNow) unsubscribe();
        });
        return;
      }
      const turn = ++shown;
      const current = () => mounted && !hiddenNow && shown === turn;
      arm();
      void reloadRef.current();
      whenListening(() => {
        if (!current()) return;
        void ipcClient
          .trafficHistory()
          .then((history) => {
            const samples = readSamples(history);
            if (current() && samples) feed.replaceSamples(samples);
          }, logFailureOf("traffic_history"))
          .finally(() => {
            if (current()) subscribe();
          });
      });
    });
    return () => {
      mounted = false;
      stopWatching();
      window.clearInterval(timer);
      registrations.forEach(releaseSubscription);
      queueMicrotask(() => {
        if (mounts !== mine) return;
        unsubscribe();
      });
    };
  }, [feed]);

  // The path shows traffic until TRANSFER_WINDOW_MS after the last sample that carried some: while
  // it flows, one timer for the end of the window after the latest such sample (armed again when a
  // later sample moved that end), and none while nothing flows, so an idle window does not render.
  useEffect(() => {
    if (!flowing) return;
    let timer: number | undefined;
    const arm = () => {
      const left = lastTrafficAt.current + TRANSFER_WINDOW_MS - Date.now();
      if (left <= 0) setFlowing(false);
      else timer = window.setTimeout(arm, left);
    };
    arm();
    return () => window.clearTimeout(timer);
  }, [flowing]);

  return { feed, flowing, hidden };
}

// What reads the snapshot again while the page is open: the engine's status, a profile switch and
// the quiet refresh every 5 s (skipped while the window is hidden or a choice is under way). Its
// effect is the hook's life: begun before the page's first paint, and its end drops every read and
// run still under way.
import { useLayoutEffect, type MutableRefObject } from "react";
import { ipcClient } from "../../ipc/client";
import { releaseSubscription } from "../../utils/subscriptions";
import { documentHidden, watchVisibility } from "../../utils/visibility";
import type { GroupSnapshot } from "./useGroupSnapshot";

const REFRESH_MS = 5_000;

export interface RefreshInputs {
  mounted: MutableRefObject<boolean>;
  snapshot: GroupSnapshot;
  /** Whether a choice is under way: its answer, not a read, brings the groups up to date. */
  choosing: () => boolean;
  /** Everything but the reads ends with the page (the delay-test run, a pending frame). */
  end: () => void;
}

export function useSnapshotRefresh({ mounted, snapshot, choosing, end }: RefreshInputs): void {
  const { load, clear, overtake, waiting } = snapshot;
  // Begun before the page's first paint: the snapshot's read is most of the wait for the first card,
  // and it need not wait for a frame of the loading state to be drawn first.
  useLayoutEffect(() => {
    mounted.current = true;
    void load(false);
    const statusRegistration = ipcClient.onCoreStatus((status) => {
      const running = status?.state === "Running";
      if (!running) clear();
      if (!choosing()) void load(!running);
    });
    const onProfileSwitched = () => {
      clear();
      void load(false);
    };
    window.addEventListener("vl:profile-switched", onProfileSwitched);
    const refresh = () => {
      // A refresh never replaces a load still waiting for its answer: on a slow machine, where one
      // answer takes longer than the period, each refresh would drop the one before and none would land.
      if (!documentHidden() && !choosing() && !waiting()) void load(true);
    };
    const timer = window.setInterval(refresh, REFRESH_MS);
    // The refresh skips a hidden document; seen again, the page does not wait for the next one.
    const stopWatching = watchVisibility((hidden) => {
      if (!hidden) refresh();
    });
    return () => {
      mounted.current = false;
      stopWatching();
      overtake();
      end();
      window.clearInterval(timer);
      window.removeEventListener("vl:profile-switched", onProfileSwitched);
      releaseSubscription(statusRegistration);
    };
  }, [mounted, load, clear, overtake, waiting, choosing, end]);
}

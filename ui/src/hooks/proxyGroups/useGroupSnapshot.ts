// The running engine's proxy groups as one snapshot read: numbered, so that a late answer never
// replaces a newer one, and telling why there is none (no configuration, engine stopped or missing).
import { useCallback, useRef, useState, type MutableRefObject } from "react";
import { ipcClient, type NodeDelayContext, type ProxyGroup } from "../../ipc/client";
import { resolveNotices, uiNotices } from "../../ipc/notices";
import { groupsOfTable } from "./table";

export type LoadState = "loading" | "ready" | "noConfig" | "missingCore" | "stopped" | "error";

export interface GroupSnapshot {
  loadState: LoadState;
  groups: ProxyGroup[];
  /** Reads the snapshot again; a quiet read leaves failures unannounced. */
  load: (quiet: boolean) => Promise<void>;
  /** Shows nothing until the next read: the engine stopped or the profile changed. */
  clear: () => void;
  /** The groups shown now (the latest, also between renders). */
  current: () => ProxyGroup[];
  /** Shows `next` in place of the groups, with the same snapshot behind them (one group's choice). */
  replaceGroups: (next: ProxyGroup[]) => void;
  /** Drops the answers of the reads begun so far: what they read is older than a change under way. */
  overtake: () => void;
  /** Whether the newest read is still waiting for its answer. */
  waiting: () => boolean;
}

/** `adopt` takes each snapshot's context and groups before they are shown. */
export function useGroupSnapshot(
  mounted: MutableRefObject<boolean>,
  adopt: (next: NodeDelayContext | null, list: ProxyGroup[]) => void,
): GroupSnapshot {
  const [loadState, setLoadState] = useState<LoadState>("loading");
  const [groups, setGroups] = useState<ProxyGroup[]>([]);
  const groupsRef = useRef<ProxyGroup[]>([]);
  const loadGeneration = useRef(0);
  // The generation of the load still waiting for its answer, if any.
  const pendingLoad = useRef<number | null>(null);

  const apply = useCallback(
    (next: NodeDelayContext | null, list: ProxyGroup[]) => {
      adopt(next, list);
      groupsRef.current = list;
      // A new list draws the page, and with it the results kept: no second redraw.
      setGroups(list);
    },
    [adopt],
  );

  const load = useCallback(
    async (quiet: boolean) => {
      const generation = ++loadGeneration.current;
      const current = () => mounted.current && generation === loadGeneration.current;
      if (!quiet && groupsRef.current.length === 0) setLoadState("loading");
      pendingLoad.current = generation;
      try {
        const [active, status] = await Promise.all([ipcClient.activeProfileId(), ipcClient.coreStatus()]);
        if (!current()) return;
        if (active === null || status?.state !== "Running") {
          let missingCore = false;
          if (active !== null && status?.state !== "Starting") {
            try {
              const config = await ipcClient.getEngineConfig();
              missingCore = config.core_installed === false;
              void resolveNotices("proxies-engine-read");
            } catch (error) {
              if (!quiet) uiNotices.error(error, "proxies-engine-read");
            }
          }
          if (!current()) return;
          apply(null, []);
          setLoadState(active === null ? "noConfig" : missingCore ? "missingCore" : "stopped");
          return;
        }
        const snapshot = await ipcClient.proxiesTestSnapshot();
        if (!current() || snapshot === null) return;
        apply(snapshot.context, groupsOfTable(snapshot));
        setLoadState("ready");
      } catch (error) {
        if (!current()) return;
        // A failed refresh leaves the list the user is looking at in place (its notice says what
        // failed); only a page with nothing to show turns into the error panel.
        if (groupsRef.current.length === 0) setLoadState("error");
        if (!quiet) uiNotices.error(error, "proxies-load");
      } finally {
        if (pendingLoad.current === generation) pendingLoad.current = null;
      }
    },
    [apply, mounted],
  );

  const clear = useCallback(() => apply(null, []), [apply]);
  const current = useCallback(() => groupsRef.current, []);
  const replaceGroups = useCallback((next: ProxyGroup[]) => {
    groupsRef.current = next;
    setGroups(next);
  }, []);
  const overtake = useCallback(() => {
    loadGeneration.current += 1;
  }, []);
  const waiting = useCallback(() => pendingLoad.current !== null && pendingLoad.current === loadGeneration.current, []);

  return { loadState, groups, load, clear, current, replaceGroups, overtake, waiting };
}

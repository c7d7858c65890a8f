// A choice in a group, one at a time: its answer (the group's choice read back) goes into that group
// alone. Only a failed choice, or one whose group could not be read back, reads everything again.
import { useCallback, useRef, useState, type MutableRefObject } from "react";
import type { Lookup } from "../../i18n";
import { ipcClient, type GroupSelection } from "../../ipc/client";
import { uiNotices } from "../../ipc/notices";
import { withGroupSelection } from "./table";
import type { GroupSnapshot } from "./useGroupSnapshot";

/**
 * Runs an action and answers its result; a failure becomes an error notice of `source` (a restart
 * refusal its restarting notice) and answers undefined.
 */
export async function runAction<T>(source: string, title: string, action: () => Promise<T>): Promise<T | undefined> {
  try {
    return await action();
  } catch (error) {
    uiNotices.error(error, source, title);
    return undefined;
  }
}

export interface GroupChoice {
  /** The mark (`group:node`, `group:restore`) of the choice under way, if any. */
  selecting: string | null;
  /** Whether a choice is under way (also between renders). */
  busy: () => boolean;
  selectNode: (group: string, node: string) => Promise<void>;
  restoreAutomatic: (group: string) => Promise<void>;
}

export function useGroupSelection(mounted: MutableRefObject<boolean>, snapshot: GroupSnapshot, t: Lookup): GroupChoice {
  const [selecting, setSelectingState] = useState<string | null>(null);
  const selectingRef = useRef<string | null>(null);
  const { load, current, replaceGroups, overtake } = snapshot;

  const setSelecting = (mark: string | null) => {
    selectingRef.current = mark;
    setSelectingState(mark);
  };

  const changeSelection = useCallback(
    async (mark: string, change: () => Promise<GroupSelection | null | undefined>, changesOthers = false) => {
      if (selectingRef.current !== null) return;
      setSelecting(mark);
      // A snapshot read before the choice would bring back the old choice: its answer is dropped.
      overtake();
      const selection = await change();
      const next = selection && !changesOthers ? withGroupSelection(current(), selection) : null;
      if (!mounted.current) return;
      if (next) {
        replaceGroups(next);
      } else {
        await load(false);
      }
      if (mounted.current) setSelecting(null);
    },
    [current, load, mounted, overtake, replaceGroups],
  );

  const selectNode = useCallback(
    (group: string, node: string) => {
      // Choosing a pinned automatic group unpins it first: two groups change.
      const unpins = current().some((g) => g.name === node && g.kind === "URLTest" && g.fixed);
      return changeSelection(
        `${group}:${node}`,
        () => runAction(`proxy-select-${group}`, t("proxies.selectNode"), () => ipcClient.selectProxy(group, node)),
        unpins,
      );
    },
    [changeSelection, current, t],
  );

  const restoreAutomatic = useCallback(
    (group: string) =>
      changeSelection(`${group}:restore`, () =>
        runAction(`proxy-restore-${group}`, t("proxies.restoreAutomatic"), () => ipcClient.resetProxySelection(group)),
      ),
    [changeSelection, t],
  );

  const busy = useCallback(() => selectingRef.current !== null, []);

  return { selecting, busy, selectNode, restoreAutomatic };
}

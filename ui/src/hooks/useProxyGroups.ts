// The running engine's proxy groups as the Nodes page shows them, composed of one part per job
// (hooks/proxyGroups/): the snapshot read (numbered, so that a late answer never replaces a newer
// one), the one-group update after a choice, the delay results of test runs, and the native events
// and quiet refresh that read it again.
import { useCallback, useRef } from "react";
import { useText } from "../i18n";
import type { NodeDelayContext, ProxyGroup } from "../ipc/client";
import type { TestResult } from "./proxyGroups/delayRuns";
import { useDelayRuns } from "./proxyGroups/useDelayRuns";
import { useGroupSelection } from "./proxyGroups/useGroupSelection";
import { useGroupSnapshot, type LoadState } from "./proxyGroups/useGroupSnapshot";
import { useSnapshotRefresh } from "./proxyGroups/useSnapshotRefresh";

export { runAction } from "./proxyGroups/useGroupSelection";
export type { LoadState } from "./proxyGroups/useGroupSnapshot";

export interface ProxyGroups {
  loadState: LoadState;
  groups: ProxyGroup[];
  /** The context of the snapshot shown (null while there is none). */
  context: NodeDelayContext | null;
  resultOf: (group: string, node: string) => TestResult | undefined;
  /** Whether any node has a test result. */
  hasResults: boolean;
  isTesting: (group: string, node: string) => boolean;
  /** The group under test, if a run is active. */
  testingGroup: string | null;
  cancelling: boolean;
  /** The mark (`group:node`, `group:restore`) of the choice under way, if any. */
  selecting: string | null;
  /** Reads the snapshot again; a quiet read leaves failures unannounced. */
  load: (quiet: boolean) => Promise<void>;
  /** A test run over `names` of `group`; nothing while another runs. */
  testNodes: (group: ProxyGroup, names: string[]) => Promise<void>;
  /** Cancels the active run: its pending nodes show "Cancelled". */
  cancelTest: () => void;
  selectNode: (group: string, node: string) => Promise<void>;
  restoreAutomatic: (group: string) => Promise<void>;
}

export function useProxyGroups(): ProxyGroups {
  const t = useText();
  // Whether the page is there; set by the refresh's effect, which is the hook's life.
  const mounted = useRef(true);
  const runs = useDelayRuns(mounted, t);
  const snapshot = useGroupSnapshot(mounted, runs.adopt);
  const choice = useGroupSelection(mounted, snapshot, t);
  useSnapshotRefresh({ mounted, snapshot, choosing: choice.busy, end: runs.end });

  const { run, cancel } = runs;
  const { load } = snapshot;
  const testNodes = useCallback((group: ProxyGroup, names: string[]) => run(group, names, load), [run, load]);
  const cancelTest = useCallback(() => cancel(false), [cancel]);

  return {
    loadState: snapshot.loadState,
    groups: snapshot.groups,
    context: runs.context,
    resultOf: runs.resultOf,
    hasResults: runs.hasResults,
    isTesting: runs.isTesting,
    testingGroup: runs.testingGroup,
    cancelling: runs.cancelling,
    selecting: choice.selecting,
    load,
    testNodes,
    cancelTest,
    selectNode: choice.selectNode,
    restoreAutomatic: choice.restoreAutomatic,
  };
}

// The running engine's proxy groups as the Nodes page shows them: the snapshot read (numbered, so
// that a late answer never replaces a newer one), the one-group update after a choice, the delay
// results of test runs, and the native events and quiet refresh that read it again.
//
// Everything held belongs to the NodeDelayContext of the last snapshot: a new context cancels the
// running test and drops every result. Results and the nodes under test are kept outside the drawn
// state and folded into it at most once per frame, so that a run over a 17,000-node group redraws a
// few times a second rather than once per answer.
import { useCallback, useLayoutEffect, useReducer, useRef, useState } from "react";
import { useText } from "../i18n";
import { ipcClient, type GroupSelection, type NodeDelayContext, type NodeDelayResult, type ProxyGroup } from "../ipc/client";
import { publishNotice, resolveNotices, uiNotices } from "../ipc/notices";
import { releaseSubscription } from "../utils/subscriptions";
import { documentHidden, watchVisibility } from "../utils/visibility";
import {
  INCOMPLETE,
  keepPresentResults,
  localResult,
  nodeIndex,
  resultKey,
  runDelayTestPool,
  sameContext,
  type NodeIndex,
  type TestResult,
} from "./proxyGroups/delayRuns";
import { groupsOfTable, withGroupSelection } from "./proxyGroups/table";

export type LoadState = "loading" | "ready" | "noConfig" | "missingCore" | "stopped" | "error";

/** One test run: at most one at a time. */
interface TestRun {
  group: string;
  taskId: string | null;
  cancelled: boolean;
  pending: Set<string>;
  previous: Map<string, number | null>;
}

const REFRESH_MS = 5_000;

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
  const [loadState, setLoadState] = useState<LoadState>("loading");
  const [groups, setGroups] = useState<ProxyGroup[]>([]);
  const [testingGroup, setTestingGroup] = useState<string | null>(null);
  const [cancelling, setCancelling] = useState(false);
  const [selecting, setSelectingState] = useState<string | null>(null);
  // Results and the nodes under test change with every answer of a run: kept, and drawn by `redraw`.
  const [, bump] = useReducer((n: number) => n + 1, 0);

  const context = useRef<NodeDelayContext | null>(null);
  const groupsRef = useRef<ProxyGroup[]>([]);
  // Built on first use (a test run, or results to carry over): the first screen does not need it.
  const index = useRef<NodeIndex | null>(null);
  const indexOf = () => (index.current ??= nodeIndex(groupsRef.current));
  const results = useRef<Map<string, TestResult>>(new Map());
  const testing = useRef<Set<string>>(new Set());
  const run = useRef<TestRun | null>(null);
  const selectingRef = useRef<string | null>(null);
  const loadGeneration = useRef(0);
  // The generation of the load still waiting for its answer, if any.
  const pendingLoad = useRef<number | null>(null);
  const mounted = useRef(true);
  const frame = useRef<number | null>(null);

  const redraw = useCallback(() => {
    if (frame.current !== null) return;
    frame.current = window.setTimeout(() => {
      frame.current = null;
      if (mounted.current) bump();
    }, 16);
  }, []);

  const setSelecting = (mark: string | null) => {
    selectingRef.current = mark;
    setSelectingState(mark);
  };

  const endTask = (taskId: string) => void ipcClient.endNodeDelayTest(taskId).catch(() => undefined);

  /** Cancels the active run: its pending nodes show "Cancelled" unless the context moved. */
  const cancelRun = useCallback(
    (contextChanged: boolean) => {
      const active = run.current;
      if (!active || active.cancelled) return;
      active.cancelled = true;
      if (active.taskId !== null) endTask(active.taskId);
      setCancelling(true);
      testing.current = new Set();
      if (!contextChanged) {
        for (const node of active.pending) {
          results.current.set(resultKey(active.group, node), localResult("cancelled", active.previous.get(node) ?? null));
        }
      }
      redraw();
    },
    [redraw],
  );

  const applySnapshot = useCallback(
    (next: NodeDelayContext | null, list: ProxyGroup[]) => {
      const fresh = results.current.size > 0 || run.current !== null ? nodeIndex(list) : null;
      if (!sameContext(next, context.current)) {
        cancelRun(true);
        results.current = new Map();
      } else if (fresh !== null) {
        results.current = keepPresentResults(results.current, fresh);
      }
      context.current = next;
      groupsRef.current = list;
      index.current = fresh;
      // A new list draws the page, and with it the results kept: no second redraw.
      setGroups(list);
    },
    [cancelRun],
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
          applySnapshot(null, []);
          setLoadState(active === null ? "noConfig" : missingCore ? "missingCore" : "stopped");
          return;
        }
        const snapshot = await ipcClient.proxiesTestSnapshot();
        if (!current() || snapshot === null) return;
        applySnapshot(snapshot.context, groupsOfTable(snapshot));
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
    [applySnapshot],
  );

  // Opening, engine status, profile switches and the quiet refresh. Begun before the page's first
  // paint: the snapshot's read is most of the wait for the first card, and it need not wait for a
  // frame of the loading state to be drawn first.
  useLayoutEffect(() => {
    mounted.current = true;
    void load(false);
    const statusRegistration = ipcClient.onCoreStatus((status) => {
      const running = status?.state === "Running";
      if (!running) applySnapshot(null, []);
      if (selectingRef.current === null) void load(!running);
    });
    const onProfileSwitched = () => {
      applySnapshot(null, []);
      void load(false);
    };
    window.addEventListener("vl:profile-switched", onProfileSwitched);
    const refresh = () => {
      // A refresh never replaces a load still waiting for its answer: on a slow machine, where one
      // answer takes longer than the period, each refresh would drop the one before and none would land.
      const waiting = pendingLoad.current !== null && pendingLoad.current === loadGeneration.current;
      if (!documentHidden() && selectingRef.current === null && !waiting) void load(true);
    };
    const timer = window.setInterval(refresh, REFRESH_MS);
    // The refresh skips a hidden document; seen again, the page does not wait for the next one.
    const stopWatching = watchVisibility((hidden) => {
      if (!hidden) refresh();
    });
    return () => {
      mounted.current = false;
      stopWatching();
      loadGeneration.current += 1;
      cancelRun(false);
      window.clearInterval(timer);
      window.removeEventListener("vl:profile-switched", onProfileSwitched);
      releaseSubscription(statusRegistration);
      if (frame.current !== null) window.clearTimeout(frame.current);
    };
  }, [load, applySnapshot, cancelRun]);

  const testNodes = useCallback(
    async (group: ProxyGroup, names: string[]) => {
      const startContext = context.current;
      if (startContext === null || run.current !== null || names.length === 0) return;
      const previous = new Map(group.nodes.map((n) => [n.name, n.delay_ms]));
      const me: TestRun = { group: group.name, taskId: null, cancelled: false, pending: new Set(names), previous };
      run.current = me;
      setTestingGroup(group.name);
      testing.current = new Set(names.map((n) => resultKey(group.name, n)));
      redraw();
      const sameCtx = () => sameContext(context.current, startContext);
      const alive = () => mounted.current && run.current === me && !me.cancelled && sameCtx();
      const present = (node: string) => indexOf().get(group.name)?.has(node) ?? false;
      let incomplete = 0;
      const record = (node: string, result: NodeDelayResult) => {
        me.pending.delete(node);
        testing.current.delete(resultKey(group.name, node));
        if (present(node)) {
          if (INCOMPLETE.has(result.class)) incomplete += 1;
          if (!me.cancelled && sameCtx()) {
            results.current.set(resultKey(group.name, node), { ...result, previousMs: previous.get(node) ?? null });
          }
        }
        redraw();
      };
      try {
        const task = await ipcClient.beginNodeDelayTest(startContext, names.length);
        if (task === null) {
          if (alive()) for (const node of [...me.pending]) record(node, localResult("skipped", null));
          return;
        }
        me.taskId = task.id;
        if (me.cancelled) endTask(task.id);
        const stoppedByCancel = await runDelayTestPool(names, {
          request: async (node) => {
            if (!present(node)) return null;
            try {
              return await ipcClient.testNodeDelayStructured(task.id, node);
            } catch {
              return localResult("controller", null);
            }
          },
          record,
          alive,
          now: () => performance.now(),
          deadline: performance.now() + task.budgetMs,
        });
        if (stoppedByCancel && alive()) {
          cancelRun(true);
          void load(true);
        } else if (alive()) {
          for (const node of [...me.pending]) record(node, localResult("skipped", null));
          if (incomplete > 0) {
            void publishNotice({
              kind: "info",
              titleKey: "proxies.testAll",
              description: t("proxies.testIncomplete", { n: incomplete }),
              source: "proxies-test",
              operationId: `proxies-test-incomplete:${task.id}`,
              dedupeKey: "proxies-test-incomplete",
            });
          } else {
            void resolveNotices("proxies-test");
          }
        }
      } catch (error) {
        if (alive()) uiNotices.error(error, "proxies-test", t("proxies.testAll"));
      } finally {
        if (me.taskId !== null) endTask(me.taskId);
        if (run.current === me) {
          run.current = null;
          testing.current = new Set();
          if (mounted.current) {
            setTestingGroup(null);
            setCancelling(false);
          }
        }
        redraw();
      }
    },
    [cancelRun, load, redraw, t],
  );

  /**
   * A choice changes one group: its answer (the group's choice read back) goes into that group
   * alone. Only a failed choice, or one whose group could not be read back, reads everything again.
   */
  const changeSelection = useCallback(
    async (mark: string, change: () => Promise<GroupSelection | null | undefined>, changesOthers = false) => {
      if (selectingRef.current !== null) return;
      setSelecting(mark);
      // A snapshot read before the choice would bring back the old choice: its answer is dropped.
      loadGeneration.current += 1;
      const selection = await change();
      const next = selection && !changesOthers ? withGroupSelection(groupsRef.current, selection) : null;
      if (!mounted.current) return;
      if (next) {
        groupsRef.current = next;
        setGroups(next);
      } else {
        await load(false);
      }
      if (mounted.current) setSelecting(null);
    },
    [load],
  );

  const selectNode = useCallback(
    (group: string, node: string) => {
      // Choosing a pinned automatic group unpins it first: two groups change.
      const unpins = groupsRef.current.some((g) => g.name === node && g.kind === "URLTest" && g.fixed);
      return changeSelection(
        `${group}:${node}`,
        () => runAction(`proxy-select-${group}`, t("proxies.selectNode"), () => ipcClient.selectProxy(group, node)),
        unpins,
      );
    },
    [changeSelection, t],
  );

  const restoreAutomatic = useCallback(
    (group: string) =>
      changeSelection(`${group}:restore`, () =>
        runAction(`proxy-restore-${group}`, t("proxies.restoreAutomatic"), () => ipcClient.resetProxySelection(group)),
      ),
    [changeSelection, t],
  );

  const cancelTest = useCallback(() => cancelRun(false), [cancelRun]);

  return {
    loadState,
    groups,
    context: context.current,
    resultOf: (group, node) => results.current.get(resultKey(group, node)),
    hasResults: results.current.size > 0,
    isTesting: (group, node) => testing.current.has(resultKey(group, node)),
    testingGroup,
    cancelling,
    selecting,
    load,
    testNodes,
    cancelTest,
    selectNode,
    restoreAutomatic,
  };
}

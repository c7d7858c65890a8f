// The delay-test runs of the shown snapshot: at most one run at a time, its results and the nodes
// under test. Everything held belongs to the NodeDelayContext of the last snapshot adopted: a new
// context cancels the running test and drops every result. Results and the nodes under test are
// kept outside the drawn state and folded into it at most once per frame, so that a run over a
// 17,000-node group redraws a few times a second rather than once per answer.
import { useCallback, useReducer, useRef, useState, type MutableRefObject } from "react";
import type { Lookup } from "../../i18n";
import { ipcClient, type NodeDelayContext, type NodeDelayResult, type ProxyGroup } from "../../ipc/client";
import { publishNotice, resolveNotices, uiNotices } from "../../ipc/notices";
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
} from "./delayRuns";

/** One test run: at most one at a time. */
interface TestRun {
  group: string;
  taskId: string | null;
  cancelled: boolean;
  pending: Set<string>;
  previous: Map<string, number | null>;
}

export interface DelayRuns {
  /** The context of the snapshot adopted last (null while there is none). */
  context: NodeDelayContext | null;
  resultOf: (group: string, node: string) => TestResult | undefined;
  hasResults: boolean;
  isTesting: (group: string, node: string) => boolean;
  testingGroup: string | null;
  cancelling: boolean;
  /**
   * Takes a new snapshot's context and groups: another context cancels the run and drops every
   * result, the same one keeps the results of the nodes still listed.
   */
  adopt: (next: NodeDelayContext | null, list: ProxyGroup[]) => void;
  /** A run over `names` of `group`; `reload` reads the snapshot again after the engine cancelled it. */
  run: (group: ProxyGroup, names: string[], reload: (quiet: boolean) => Promise<void>) => Promise<void>;
  /** Cancels the active run: its pending nodes show "Cancelled" unless the context moved. */
  cancel: (contextChanged: boolean) => void;
  /** The page is gone: the run is cancelled and no frame is drawn any more. */
  end: () => void;
}

export function useDelayRuns(mounted: MutableRefObject<boolean>, t: Lookup): DelayRuns {
  const [testingGroup, setTestingGroup] = useState<string | null>(null);
  const [cancelling, setCancelling] = useState(false);
  // Results and the nodes under test change with every answer of a run: kept, and drawn by `redraw`.
  const [, bump] = useReducer((n: number) => n + 1, 0);

  const context = useRef<NodeDelayContext | null>(null);
  const groups = useRef<ProxyGroup[]>([]);
  // Built on first use (a test run, or results to carry over): the first screen does not need it.
  const index = useRef<NodeIndex | null>(null);
  const indexOf = () => (index.current ??= nodeIndex(groups.current));
  const results = useRef<Map<string, TestResult>>(new Map());
  const testing = useRef<Set<string>>(new Set());
  const active = useRef<TestRun | null>(null);
  const frame = useRef<number | null>(null);

  const redraw = useCallback(() => {
    if (frame.current !== null) return;
    frame.current = window.setTimeout(() => {
      frame.current = null;
      if (mounted.current) bump();
    }, 16);
  }, [mounted]);

  const endTask = (taskId: string) => void ipcClient.endNodeDelayTest(taskId).catch(() => undefined);

  const cancel = useCallback(
    (contextChanged: boolean) => {
      const current = active.current;
      if (!current || current.cancelled) return;
      current.cancelled = true;
      if (current.taskId !== null) endTask(current.taskId);
      setCancelling(true);
      testing.current = new Set();
      if (!contextChanged) {
        for (const node of current.pending) {
          results.current.set(
            resultKey(current.group, node),
            localResult("cancelled", current.previous.get(node) ?? null),
          );
        }
      }
      redraw();
    },
    [redraw],
  );

  const adopt = useCallback(
    (next: NodeDelayContext | null, list: ProxyGroup[]) => {
      const fresh = results.current.size > 0 || active.current !== null ? nodeIndex(list) : null;
      if (!sameContext(next, context.current)) {
        cancel(true);
        results.current = new Map();
      } else if (fresh !== null) {
        results.current = keepPresentResults(results.current, fresh);
      }
      context.current = next;
      groups.current = list;
      index.current = fresh;
    },
    [cancel],
  );

  const run = useCallback(
    async (group: ProxyGroup, names: string[], reload: (quiet: boolean) => Promise<void>) => {
      const startContext = context.current;
      if (startContext === null || active.current !== null || names.length === 0) return;
      const previous = new Map(group.nodes.map((n) => [n.name, n.delay_ms]));
      const me: TestRun = { group: group.name, taskId: null, cancelled: false, pending: new Set(names), previous };
      active.current = me;
      setTestingGroup(group.name);
      testing.current = new Set(names.map((n) => resultKey(group.name, n)));
      redraw();
      const sameCtx = () => sameContext(context.current, startContext);
      const alive = () => mounted.current && active.current === me && !me.cancelled && sameCtx();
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
          cancel(true);
          void reload(true);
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
        if (active.current === me) {
          active.current = null;
          testing.current = new Set();
          if (mounted.current) {
            setTestingGroup(null);
            setCancelling(false);
          }
        }
        redraw();
      }
    },
    [cancel, mounted, redraw, t],
  );

  const end = useCallback(() => {
    cancel(false);
    if (frame.current !== null) window.clearTimeout(frame.current);
  }, [cancel]);

  return {
    context: context.current,
    resultOf: (group, node) => results.current.get(resultKey(group, node)),
    hasResults: results.current.size > 0,
    isTesting: (group, node) => testing.current.has(resultKey(group, node)),
    testingGroup,
    cancelling,
    adopt,
    run,
    cancel,
    end,
  };
}

// The Nodes page: the running engine's proxy groups in the active profile's order, node
// selection, pinning and unpinning of automatic groups, delay tests over a group or one node,
// filters, and the site connectivity dialog.
//
// Everything shown belongs to the NodeDelayContext of the last snapshot: a new context cancels
// the running test and drops every result. Results and the nodes under test are kept outside
// the drawn state and folded into it at most once per frame, so that a run over a 17,000-node
// group redraws a few times a second rather than once per answer.
import { useCallback, useEffect, useMemo, useReducer, useRef, useState } from "react";
import { useText, type Lookup } from "../../i18n";
import {
  ipcClient,
  type GroupSelection,
  type NodeDelayContext,
  type NodeDelayResult,
  type ProxyGroup,
  type ProxyNode,
} from "../../ipc/client";
import { publishNotice, resolveNotices, uiNotices } from "../../ipc/notices";
import { Button, IconAction, NodeName, PageHead, Popover, SearchInput, Select, VirtualTable } from "../../kit";
import { requestNavigation } from "../../shell/navigation";
import { releaseSubscription } from "../../utils/subscriptions";
import { nodePlainText } from "../../utils/flags";
import { afterFirstPaint } from "../../utils/timers";
import { documentHidden, watchVisibility } from "../../utils/visibility";
import {
  INCOMPLETE,
  NO_FILTERS,
  automaticGroupOf,
  cardDelayText,
  cardDetail,
  delayTone,
  displayedDelay,
  filterNodes,
  groupKindLabel,
  isSubscriptionInfo,
  keepPresentResults,
  listedNodes,
  localResult,
  nodeIndex,
  regionCounts,
  regionLabel,
  resultKey,
  runDelayTestPool,
  sameContext,
  withGroupSelection,
  type NodeFilters,
  type NodeIndex,
  type TestResult,
} from "./model";
import { CustomGroupsDialog } from "./CustomGroupsDialog";
import { SiteConnectivity } from "./SiteConnectivity";
import "./nodes.css";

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
const CARD_HEIGHT = 56;

/**
 * Runs a page action and answers its result; a failure becomes an error notice of `source` (a
 * restart refusal its restarting notice) and answers undefined.
 */
async function runAction<T>(source: string, title: string, action: () => Promise<T>): Promise<T | undefined> {
  try {
    return await action();
  } catch (error) {
    uiNotices.error(error, source, title);
    return undefined;
  }
}

const formatTime = (ms: number) => (ms > 0 ? new Date(ms).toLocaleString() : "");

export function Nodes() {
  const t = useText();
  const [loadState, setLoadState] = useState<LoadState>("loading");
  const [groups, setGroups] = useState<ProxyGroup[]>([]);
  const [selectedName, setSelectedName] = useState<string | null>(null);
  const [groupSearch, setGroupSearch] = useState("");
  const [testingGroup, setTestingGroup] = useState<string | null>(null);
  const [cancelling, setCancelling] = useState(false);
  const [selecting, setSelectingState] = useState<string | null>(null);
  const [startingCore, setStartingCore] = useState(false);
  const [sitesOpen, setSitesOpen] = useState(false);
  const [customGroupsOpen, setCustomGroupsOpen] = useState(false);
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
      setGroups(list);
      redraw();
    },
    [cancelRun, redraw],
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
        applySnapshot(snapshot.context, snapshot.groups);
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

  // Opening, engine status, profile switches and the quiet refresh.
  useEffect(() => {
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

  /** A test run over `names` of group `group`. */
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

  const startCore = useCallback(async () => {
    setStartingCore(true);
    await runAction("nodes-start-core", t("home.core"), () => ipcClient.coreStart());
    if (mounted.current) setStartingCore(false);
    await load(false);
  }, [load, t]);

  const busy = testingGroup !== null;
  const selected = groups.find((g) => g.name === selectedName) ?? groups[0];

  if (loadState !== "ready" || groups.length === 0) {
    const state = loadState === "ready" ? "noGroups" : loadState;
    return (
      <section className="vl-nodes-page" data-state={state}>
        <PageHead title={t("studio.nodes")} />
        <p className="vl-nodes-hint">{t("studio.nodesHint")}</p>
        <div className="vl-nodes-actions">
          <Button disabled={loadState === "loading"} onClick={() => void load(false)}>
            {t("proxies.refresh")}
          </Button>
          <Button onClick={() => setCustomGroupsOpen(true)}>{t("cg.title")}</Button>
        </div>
        <div className="vl-nodes-status" role="status">
          <strong>{t(`proxies.state.${state}`)}</strong>
          <p>{t(`proxies.hint.${state}`)}</p>
          {state === "noConfig" && (
            <Button onClick={() => requestNavigation({ page: "profiles", control: "vl-import-profile" })}>
              {t("studio.importSource")}
            </Button>
          )}
          {state === "missingCore" && (
            <Button onClick={() => requestNavigation({ page: "home", control: "vl-first-connection" })}>
              {t("setup.downloadAction")}
            </Button>
          )}
          {state === "stopped" && (
            <Button variant="primary" loading={startingCore} disabled={startingCore} onClick={() => void startCore()}>
              {t("proxies.startCore")}
            </Button>
          )}
          {state === "error" && <Button onClick={() => void load(false)}>{t("home.retryState")}</Button>}
        </div>
        {customGroupsOpen && (
          <CustomGroupsDialog onClose={() => setCustomGroupsOpen(false)} onChanged={() => void load(true)} />
        )}
      </section>
    );
  }

  const resultOf = (group: string, node: string) => results.current.get(resultKey(group, node));
  return (
    <section className="vl-nodes-page" data-state="ready">
      <GroupList
        t={t}
        groups={groups}
        selected={selected?.name ?? null}
        search={groupSearch}
        onSearch={setGroupSearch}
        onSelect={setSelectedName}
        resultOf={resultOf}
      />
      {selected && (
        <Workspace
          // A new group or a new context starts with fresh filters.
          key={`${selected.name}\u0000${context.current?.revision ?? ""}:${context.current?.pid ?? ""}`}
          t={t}
          groups={groups}
          group={selected}
          resultOf={resultOf}
          hasResults={results.current.size > 0}
          isTesting={(node) => testing.current.has(resultKey(selected.name, node))}
          busy={busy}
          cancelling={cancelling}
          selecting={selecting}
          onTest={(names) => void testNodes(selected, names)}
          onCancel={() => cancelRun(false)}
          onSelect={(node) => void selectNode(selected.name, node)}
          onRestore={(group) => void restoreAutomatic(group)}
          onRefresh={() => void load(false)}
          onSites={() => setSitesOpen(true)}
          onCustomGroups={() => setCustomGroupsOpen(true)}
        />
      )}
      <SiteConnectivity open={sitesOpen} groups={groups} onClose={() => setSitesOpen(false)} />
      {customGroupsOpen && (
        <CustomGroupsDialog onClose={() => setCustomGroupsOpen(false)} onChanged={() => void load(true)} />
      )}
    </section>
  );
}

type ResultOf = (group: string, node: string) => TestResult | undefined;

function GroupList({
  t,
  groups,
  selected,
  search,
  onSearch,
  onSelect,
  resultOf,
}: {
  t: Lookup;
  groups: readonly ProxyGroup[];
  selected: string | null;
  search: string;
  onSearch: (text: string) => void;
  onSelect: (name: string) => void;
  resultOf: ResultOf;
}) {
  const needle = search.trim().toLowerCase();
  const shown = groups.length > 6 && needle ? groups.filter((g) => g.name.toLowerCase().includes(needle)) : groups;
  // Each group's current member, looked up once per snapshot or choice rather than on every redraw of a test run.
  const nowNodes = useMemo(
    () => new Map(groups.map((g) => [g.name, g.now === null ? undefined : g.nodes.find((n) => n.name === g.now)])),
    [groups],
  );
  return (
    <nav className="vl-nodes-groups" aria-label={t("studio.groups")}>
      <div className="vl-nodes-caption">
        {t("studio.groups")} <span>{groups.length}</span>
      </div>
      {groups.length > 6 && (
        <SearchInput label={t("layout.searchGroups")} placeholder={t("layout.searchGroups")} value={search} onChange={(e) => onSearch(e.target.value)} />
      )}
      {shown.length === 0 && <p className="vl-nodes-empty">{t("proxies.noMatch")}</p>}
      <ul>
        {shown.map((group) => {
          const pinned = group.kind === "URLTest" && group.fixed !== null && group.fixed !== "";
          const nowNode = nowNodes.get(group.name);
          const delay = nowNode ? displayedDelay(resultOf(group.name, nowNode.name), nowNode.delay_ms) : null;
          return (
            <li key={group.name}>
              <button
                type="button"
                className="vl-nodes-group"
                data-selected={group.name === selected ? "" : undefined}
                title={`${nodePlainText(group.name)} · ${groupKindLabel(t, group.kind)}`}
                onClick={() => onSelect(group.name)}
              >
                <span className="vl-nodes-group-name">
                  <NodeName name={group.name} />
                </span>
                <span className="vl-nodes-group-kind">{pinned ? t("proxies.manuallyFixed") : groupKindLabel(t, group.kind)}</span>
                {group.now !== null && (
                  <span className="vl-nodes-group-now">
                    <span className={`vl-dot vl-delay-${delayTone(delay)}`} />
                    <NodeName name={group.now} />
                    {delay !== null && delay > 0 && <span>{` ${delay} ms`}</span>}
                  </span>
                )}
              </button>
            </li>
          );
        })}
      </ul>
    </nav>
  );
}

interface WorkspaceProps {
  t: Lookup;
  groups: readonly ProxyGroup[];
  group: ProxyGroup;
  resultOf: ResultOf;
  /** Whether any node has a test result (none: nothing to count as incomplete). */
  hasResults: boolean;
  isTesting: (node: string) => boolean;
  busy: boolean;
  cancelling: boolean;
  selecting: string | null;
  onTest: (names: string[]) => void;
  onCancel: () => void;
  onSelect: (node: string) => void;
  onRestore: (group: string) => void;
  onRefresh: () => void;
  onSites: () => void;
  onCustomGroups: () => void;
}

function Workspace(props: WorkspaceProps) {
  const { t, groups, group, resultOf, hasResults, isTesting, busy, cancelling, selecting } = props;
  const [filters, setFilters] = useState<NodeFilters>(NO_FILTERS);
  // A choice replaces the group object but keeps its members: what is derived from them stays.
  const members = group.nodes;
  const nodes = useMemo(() => listedNodes(members), [members]);
  const infoNames = useMemo(() => members.filter((n) => isSubscriptionInfo(n.name)).map((n) => n.name), [members]);
  // The region of every node is only needed once the region list opens: counted after the first cards show.
  const [regions, setRegions] = useState<{ nodes: readonly ProxyNode[]; counts: ReturnType<typeof regionCounts> } | null>(null);
  useEffect(() => afterFirstPaint(() => setRegions({ nodes, counts: regionCounts(nodes) })), [nodes]);
  const regionOptions = regions?.nodes === nodes ? regions.counts : [];
  const filtered = filters !== NO_FILTERS;
  const shown = filtered ? filterNodes(t, nodes, filters, (node) => resultOf(group.name, node)) : nodes;
  const automatic = automaticGroupOf(groups, group);
  const pinned = automatic && automatic.fixed !== null && automatic.fixed !== "" ? automatic.fixed : null;
  const incomplete = busy || !hasResults
    ? 0
    : nodes.filter((n) => {
        const r = resultOf(group.name, n.name);
        return !isTesting(n.name) && r !== undefined && (r.class === "timeout" || INCOMPLETE.has(r.class));
      }).length;

  return (
    <div className="vl-nodes-workspace">
      <header className="vl-nodes-head">
        <h2>
          <NodeName name={group.name} />
        </h2>
        <span className="vl-nodes-count">{`${nodes.length} ${t("proxies.nodeCount")}`}</span>
        <div className="vl-nodes-actions">
          <Button size="small" onClick={props.onCustomGroups}>
            {t("cg.title")}
          </Button>
          <Button size="small" onClick={props.onSites}>
            {t("sites.title")}
          </Button>
          {infoNames.length > 0 && (
            <Popover label={t("proxies.subscriptionInfo")} trigger={<Button size="small">{t("proxies.subscriptionInfo")}</Button>}>
              {() => (
                <ul className="vl-nodes-info">
                  {infoNames.map((name) => (
                    <li key={name}>{name}</li>
                  ))}
                </ul>
              )}
            </Popover>
          )}
          <IconAction icon="refresh" label={t("proxies.refresh")} disabled={busy || selecting !== null} onClick={props.onRefresh} />
          {!busy ? (
            <Button size="small" variant="primary" disabled={nodes.length === 0} onClick={() => props.onTest(nodes.map((n) => n.name))}>
              {t("proxies.testAll")}
            </Button>
          ) : (
            <Button size="small" disabled={cancelling} onClick={props.onCancel}>
              {cancelling ? t("proxies.cancelling") : t("proxies.cancelTest")}
            </Button>
          )}
        </div>
      </header>
      {automatic && (
        <div className="vl-nodes-auto">
          {pinned !== null ? (
            <>
              <span>
                {t("proxies.manuallyFixed")} <NodeName name={pinned} />
                {` · ${t("proxies.fixedHint")}`}
              </span>
              <Button
                size="small"
                disabled={selecting !== null}
                loading={selecting === `${automatic.name}:restore`}
                onClick={() => props.onRestore(automatic.name)}
              >
                {t("proxies.restoreAutomatic")}
              </Button>
            </>
          ) : (
            <span>
              {t("proxies.automaticSelection")} · {t("proxies.automaticHint")}
            </span>
          )}
        </div>
      )}
      {nodes.length > 0 && (
        <div className="vl-nodes-filters">
          <SearchInput
            label={t("proxies.search")}
            placeholder={t("proxies.search")}
            value={filters.search}
            onChange={(e) => setFilters({ ...filters, search: e.target.value })}
          />
          <Select
            label={t("proxies.regionFilter")}
            size="compact"
            value={filters.region}
            options={[
              { value: "all", label: t("proxies.allRegions") },
              ...regionOptions.map(({ region, count }) => ({ value: region, label: `${regionLabel(t, region)} · ${count}` })),
            ]}
            onChange={(value) => setFilters({ ...filters, region: value as NodeFilters["region"] })}
          />
          <Select
            label={t("proxies.sortOrder")}
            size="compact"
            value={filters.sort}
            options={[
              { value: "default", label: t("proxies.defaultOrder") },
              { value: "latency", label: t("proxies.latencyOrder") },
            ]}
            onChange={(value) => setFilters({ ...filters, sort: value as NodeFilters["sort"] })}
          />
          <Select
            label={t("proxies.onlyAlive")}
            size="compact"
            value={filters.availability}
            options={[
              { value: "all", label: t("proxies.all") },
              { value: "alive", label: t("proxies.alive") },
            ]}
            onChange={(value) => setFilters({ ...filters, availability: value as NodeFilters["availability"] })}
          />
          <span className="vl-nodes-results">
            {incomplete > 0 && `${t("proxies.incompleteCount", { n: incomplete })} · `}
            {`${shown.length} ${t("proxies.results")}`}
          </span>
        </div>
      )}
      <VirtualTable
        className="vl-nodes-list"
        items={shown}
        rowHeight={CARD_HEIGHT}
        empty={
          nodes.length > 0 ? (
            <div className="vl-nodes-empty">
              <p>{t("proxies.noMatch")}</p>
              {filtered && (
                <Button size="small" onClick={() => setFilters(NO_FILTERS)}>
                  {t("proxies.resetFilters")}
                </Button>
              )}
            </div>
          ) : null
        }
        render={(node) => (
          <NodeCard
            key={node.name}
            t={t}
            group={group}
            node={node}
            result={resultOf(group.name, node.name)}
            testing={isTesting(node.name)}
            busy={busy}
            selecting={selecting}
            onSelect={props.onSelect}
            onTest={(name) => props.onTest([name])}
          />
        )}
      />
    </div>
  );
}

function NodeCard({
  t,
  group,
  node,
  result,
  testing,
  busy,
  selecting,
  onSelect,
  onTest,
}: {
  t: Lookup;
  group: ProxyGroup;
  node: ProxyNode;
  result: TestResult | undefined;
  testing: boolean;
  busy: boolean;
  selecting: string | null;
  onSelect: (node: string) => void;
  onTest: (node: string) => void;
}) {
  const current = group.now === node.name;
  const delay = displayedDelay(result, node.delay_ms);
  const text = cardDelayText(t, result, node.delay_ms, testing);
  const kind = groupKindLabel(t, node.kind);
  const title = `${group.kind === "URLTest" ? t("proxies.pinHint") : kind}\n${cardDetail(t, result, text, formatTime)}`;
  const select = () => {
    if (selecting === null) onSelect(node.name);
  };
  return (
    <div
      role="button"
      tabIndex={0}
      className="vl-node-card"
      data-current={current ? "" : undefined}
      data-selecting={selecting === `${group.name}:${node.name}` ? "" : undefined}
      data-node={node.name}
      aria-pressed={current}
      title={title}
      onClick={select}
      onKeyDown={(event) => {
        if (event.target !== event.currentTarget) return;
        if (event.key === "Enter" || event.key === " ") {
          event.preventDefault();
          select();
        }
      }}
    >
      <span className="vl-node-check" aria-hidden>
        {current ? "✓" : ""}
      </span>
      <span className="vl-node-name">
        <NodeName name={node.name} />
      </span>
      <span className="vl-node-kind">{kind}</span>
      <span className="vl-node-delay" data-tone={testing ? "faint" : delayTone(delay)} title={t("proxies.delayHint")}>
        <span className={`vl-dot vl-delay-${testing ? "faint" : delayTone(delay)}`} />
        {text}
      </span>
      <IconAction
        icon="bolt"
        label={`${t("proxies.testNode")} ${nodePlainText(node.name)}`}
        disabled={testing || busy}
        onClick={(event) => {
          event.stopPropagation();
          onTest(node.name);
        }}
      />
    </div>
  );
}


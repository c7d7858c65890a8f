// The workspace of one group: its actions, its automatic selection, the filters and the virtual
// list of its node cards.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { INCOMPLETE } from "../../hooks/proxyGroups/delayRuns";
import type { Lookup } from "../../i18n";
import type { ProxyGroup, ProxyNode } from "../../ipc/client";
import { Button, IconAction, NodeName, Popover, VirtualTable } from "../../kit";
import { afterFirstPaint } from "../../utils/timers";
import type { ResultOf } from "./GroupList";
import { AutomaticBar } from "./AutomaticBar";
import { NodeCard } from "./NodeCard";
import { NodeFiltersBar } from "./NodeFiltersBar";
import {
  NO_FILTERS,
  automaticGroupOf,
  filterNodes,
  isSubscriptionInfo,
  listedNodes,
  regionCounts,
  type NodeFilters,
} from "./model";

const CARD_HEIGHT = 56;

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

export function Workspace(props: WorkspaceProps) {
  const { t, groups, group, resultOf, hasResults, isTesting, busy, cancelling, selecting } = props;
  const [filters, setFilters] = useState<NodeFilters>(NO_FILTERS);
  // The cards' handlers stay the same functions across redraws (the container's change with every
  // one), so that a card redraws only when what it shows changes.
  const handlers = useRef(props);
  useLayoutEffect(() => {
    handlers.current = props;
  });
  const selectNode = useCallback((node: string) => handlers.current.onSelect(node), []);
  const testNode = useCallback((node: string) => handlers.current.onTest([node]), []);
  // A choice replaces the group object but keeps its members: what is derived from them stays.
  const members = group.nodes;
  const nodes = useMemo(() => listedNodes(members), [members]);
  const infoNames = useMemo(() => members.filter((n) => isSubscriptionInfo(n.name)).map((n) => n.name), [members]);
  // The region of every node is only needed once the region list opens: counted after the first cards show.
  const [regions, setRegions] = useState<{
    nodes: readonly ProxyNode[];
    counts: ReturnType<typeof regionCounts>;
  } | null>(null);
  useEffect(() => afterFirstPaint(() => setRegions({ nodes, counts: regionCounts(nodes) })), [nodes]);
  const regionOptions = regions?.nodes === nodes ? regions.counts : [];
  const filtered = filters !== NO_FILTERS;
  const shown = filtered ? filterNodes(t, nodes, filters, (node) => resultOf(group.name, node)) : nodes;
  const automatic = automaticGroupOf(groups, group);
  const incomplete =
    busy || !hasResults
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
            <Popover
              label={t("proxies.subscriptionInfo")}
              trigger={<Button size="small">{t("proxies.subscriptionInfo")}</Button>}
            >
              {() => (
                <ul className="vl-nodes-info">
                  {infoNames.map((name) => (
                    <li key={name}>{name}</li>
                  ))}
                </ul>
              )}
            </Popover>
          )}
          <IconAction
            icon="refresh"
            label={t("proxies.refresh")}
            disabled={busy || selecting !== null}
            onClick={props.onRefresh}
          />
          {!busy ? (
            <Button
              size="small"
              variant="primary"
              disabled={nodes.length === 0}
              onClick={() => props.onTest(nodes.map((n) => n.name))}
            >
              {t("proxies.testAll")}
            </Button>
          ) : (
            <Button size="small" disabled={cancelling} onClick={props.onCancel}>
              {cancelling ? t("proxies.cancelling") : t("proxies.cancelTest")}
            </Button>
          )}
        </div>
      </header>
      {automatic && <AutomaticBar t={t} automatic={automatic} selecting={selecting} onRestore={props.onRestore} />}
      {nodes.length > 0 && (
        <NodeFiltersBar
          t={t}
          filters={filters}
          onChange={setFilters}
          regions={regionOptions}
          incomplete={incomplete}
          shown={shown.length}
        />
      )}
      <VirtualTable
        className="vl-nodes-list"
        items={shown}
        resetKey={filters}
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
            groupKind={group.kind}
            node={node}
            current={group.now === node.name}
            choosing={selecting === `${group.name}:${node.name}`}
            result={resultOf(group.name, node.name)}
            testing={isTesting(node.name)}
            busy={busy}
            onSelect={selectNode}
            onTest={testNode}
          />
        )}
      />
    </div>
  );
}

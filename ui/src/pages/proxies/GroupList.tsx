// The list of proxy groups beside the workspace: each group's kind and current member with its delay.
import { useMemo } from "react";
import type { TestResult } from "../../hooks/proxyGroups/delayRuns";
import type { Lookup } from "../../i18n";
import type { ProxyGroup } from "../../ipc/client";
import { NodeName, SearchInput } from "../../kit";
import { nodePlainText } from "../../utils/flags";
import { delayTone, displayedDelay, groupKindLabel } from "./model";

export type ResultOf = (group: string, node: string) => TestResult | undefined;

export function GroupList({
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
        <SearchInput
          label={t("layout.searchGroups")}
          placeholder={t("layout.searchGroups")}
          value={search}
          onChange={(e) => onSearch(e.target.value)}
        />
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
                <span className="vl-nodes-group-kind">
                  {pinned ? t("proxies.manuallyFixed") : groupKindLabel(t, group.kind)}
                </span>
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

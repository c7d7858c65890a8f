// The Nodes page: the running engine's proxy groups in the active profile's order, node
// selection, pinning and unpinning of automatic groups, delay tests over a group or one node,
// filters, custom groups and the site connectivity dialog. The groups, their choices and the
// delay results are useProxyGroups'; the page lays them out.
import { useState } from "react";
import { useText } from "../../i18n";
import { useProxyGroups } from "../../hooks/useProxyGroups";
import { CustomGroupsDialog } from "./CustomGroupsDialog";
import { GroupList } from "./GroupList";
import { NodesStatus } from "./NodesStatus";
import { SiteConnectivity } from "./SiteConnectivity";
import { Workspace } from "./Workspace";
import "./nodes.css";

export function Nodes() {
  const t = useText();
  const proxies = useProxyGroups();
  const { loadState, groups, context, testingGroup, selecting } = proxies;
  const [selectedName, setSelectedName] = useState<string | null>(null);
  const [groupSearch, setGroupSearch] = useState("");
  const [sitesOpen, setSitesOpen] = useState(false);
  const [customGroupsOpen, setCustomGroupsOpen] = useState(false);

  const customGroups = customGroupsOpen && (
    <CustomGroupsDialog onClose={() => setCustomGroupsOpen(false)} onChanged={() => void proxies.load(true)} />
  );

  if (loadState !== "ready" || groups.length === 0) {
    return (
      <section className="vl-nodes-page" data-state={loadState === "ready" ? "noGroups" : loadState}>
        <NodesStatus
          loadState={loadState}
          onReload={() => proxies.load(false)}
          onCustomGroups={() => setCustomGroupsOpen(true)}
        />
        {customGroups}
      </section>
    );
  }

  const selected = groups.find((g) => g.name === selectedName) ?? groups[0];
  return (
    <section className="vl-nodes-page" data-state="ready">
      <GroupList
        t={t}
        groups={groups}
        selected={selected?.name ?? null}
        search={groupSearch}
        onSearch={setGroupSearch}
        onSelect={setSelectedName}
        resultOf={proxies.resultOf}
      />
      {selected && (
        <Workspace
          // A new group or a new context starts with fresh filters.
          key={`${selected.name}\u0000${context?.revision ?? ""}:${context?.pid ?? ""}`}
          t={t}
          groups={groups}
          group={selected}
          resultOf={proxies.resultOf}
          hasResults={proxies.hasResults}
          isTesting={(node) => proxies.isTesting(selected.name, node)}
          busy={testingGroup !== null}
          cancelling={proxies.cancelling}
          selecting={selecting}
          onTest={(names) => void proxies.testNodes(selected, names)}
          onCancel={proxies.cancelTest}
          onSelect={(node) => void proxies.selectNode(selected.name, node)}
          onRestore={(group) => void proxies.restoreAutomatic(group)}
          onRefresh={() => void proxies.load(false)}
          onSites={() => setSitesOpen(true)}
          onCustomGroups={() => setCustomGroupsOpen(true)}
        />
      )}
      <SiteConnectivity open={sitesOpen} groups={groups} onClose={() => setSitesOpen(false)} />
      {customGroups}
    </section>
  );
}

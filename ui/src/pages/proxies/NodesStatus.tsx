// The Nodes page while it has no groups to show: why (no configuration, engine stopped or
// missing, a failed read, no groups) and the way on from there.
import { useState } from "react";
import { useText } from "../../i18n";
import { ipcClient } from "../../ipc/client";
import { Button, PageHead } from "../../kit";
import { requestNavigation } from "../../shell/navigation";
import { runAction, type LoadState } from "../../hooks/useProxyGroups";

export function NodesStatus({
  loadState,
  onReload,
  onCustomGroups,
}: {
  loadState: LoadState;
  onReload: () => Promise<void>;
  onCustomGroups: () => void;
}) {
  const t = useText();
  const [startingCore, setStartingCore] = useState(false);
  const state = loadState === "ready" ? "noGroups" : loadState;

  const startCore = async () => {
    setStartingCore(true);
    await runAction("nodes-start-core", t("home.core"), () => ipcClient.coreStart());
    setStartingCore(false);
    await onReload();
  };

  return (
    <>
      <PageHead title={t("studio.nodes")} />
      <p className="vl-nodes-hint">{t("studio.nodesHint")}</p>
      <div className="vl-nodes-actions">
        <Button disabled={loadState === "loading"} onClick={() => void onReload()}>
          {t("proxies.refresh")}
        </Button>
        <Button onClick={onCustomGroups}>{t("cg.title")}</Button>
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
        {state === "error" && <Button onClick={() => void onReload()}>{t("home.retryState")}</Button>}
      </div>
    </>
  );
}

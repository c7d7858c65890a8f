import { useEffect } from "react";
import type { PlatformCapabilities } from "../../ipc/client";
import { useText } from "../../i18n";
import { Button, PageHead } from "../../kit";
import { useOperationNotice } from "../../notices/NotificationProvider";
import { requestNavigation, type NavigationRequest } from "../../shell/navigation";
import { LiveRateCard, LiveTrafficChart, TerminalProxyCopy } from "./HomeParts";
import {
  coreWordKey,
  dotOf,
  guideStep,
  headlineKey,
  hintKey,
  isExplicitMode,
  isLive,
  isReady,
  isTakingOver,
  takeoverState,
} from "./model";
import { RoutePath } from "./RoutePath";
import { RoutingModeCard } from "./RoutingModeCard";
import { SetupLead } from "./SetupLead";
import { TakeoverPanel } from "./TakeoverPanel";
import { useCoexistWatch } from "./useCoexistWatch";
import { homeFacts, useHomeState } from "./useHomeState";
import { useLiveTraffic } from "./useLiveTraffic";
import { useFirstConnection, useSetupActions } from "./useSetup";

export interface OverviewProps {
  capabilities: PlatformCapabilities | null;
  /** The App shell's connection revision counter; its current value rises with every connection-state event. */
  connectionRevision: { readonly current: number };
  /** Settles when the App shell's connection-state subscriptions are registered. */
  listeners: Promise<void> | null;
  setupRequest: NavigationRequest | null;
}

export function Overview({ capabilities, connectionRevision, listeners, setupRequest }: OverviewProps) {
  const t = useText();
  const state = useHomeState();
  const { config, core, loaded, failed, activeId, reload } = state;
  const { feed, flowing, hidden } = useLiveTraffic(reload);
  useCoexistWatch();

  // The engine download's notice: its success brings the installed engine into the state.
  const download = useOperationNotice("core-download");
  const downloadKind = download?.kind;
  useEffect(() => {
    if (downloadKind === "success") void reload();
  }, [downloadKind, reload]);

  const ready = isReady(homeFacts(state, capabilities, null));
  const { firstConnection, setFirstConnection } = useFirstConnection(state.noSource, setupRequest, ready, core.state);
  const facts = homeFacts(state, capabilities, firstConnection);
  const live = isLive(facts);
  const explicit = isExplicitMode(facts);
  const step = guideStep(facts);
  const setup = useSetupActions({
    engine: config,
    activeId,
    tun: state.tun,
    explicit,
    live,
    listeners,
    connectionRevision,
    reload,
    setFirstConnection,
  });
  const { verify, busy, runningStep } = setup;

  const shownVerify =
    verify &&
    ready &&
    verify.revision === connectionRevision.current &&
    verify.profileId === activeId &&
    core.state === "Running"
      ? verify
      : null;
  const coreWord = loaded.has("core") ? t(coreWordKey(core.state)) : t("home.statePending");
  const engineName = facts.engineName;
  const transferring =
    core.state === "Running" && (isTakingOver(facts) || explicit) && state.outbound !== null && flowing;
  const downloadFailed = download?.kind === "error";
  const stepRunning =
    runningStep === step ||
    (step === "download" && download?.kind === "progress") ||
    (step === "start" && core.state === "Starting");

  return (
    <section className="vl-home-page" id="vl-first-connection">
      <PageHead title={t("nav.home")} />
      <div className="vl-home-layout">
        <div className="vl-home-main">
          <SetupLead
            step={step}
            headline={headlineKey(facts)}
            hint={hintKey(facts, step)}
            verify={shownVerify}
            verifying={runningStep === "verify"}
            verifyBlocked={busy || !listeners}
            downloadFailed={downloadFailed}
            portConflict={setup.portConflict}
            onVerify={() => void setup.runStep("verify")}
            onRetryState={() => void reload()}
          />
          <RoutePath
            step={step}
            coreState={core.state}
            coreWord={coreWord}
            engineName={engineName}
            coreLoaded={loaded.has("core")}
            mode={state.mode}
            outbound={state.outbound}
            takeover={takeoverState(facts)}
            explicit={explicit}
            live={live}
            transferring={transferring}
            hidden={hidden}
            busy={busy}
            hasActiveProfile={!!activeId}
            stepRunning={stepRunning}
            downloadFailed={downloadFailed}
            onEnableLink={() => void setup.toggleProxy()}
            onStep={(s) => void setup.runStep(s)}
          />
          <LiveTrafficChart feed={feed} />
          <div className="vl-home-bottom">
            <div className="vl-home-actions">
              <Button
                variant={step === "import" ? "secondary" : "primary"}
                onClick={() => requestNavigation({ page: "proxies" })}
              >
                {t("studio.chooseNode")}
              </Button>
              <Button onClick={() => requestNavigation({ page: "connections" })}>{t("studio.viewConnections")}</Button>
              <TerminalProxyCopy port={facts.mixedPort} />
            </div>
          </div>
        </div>
        <div className="vl-home-side-slot">
          <aside className="vl-home-side">
            <TakeoverPanel
              proxyCapable={capabilities?.system_proxy === true}
              tunCapable={capabilities?.tun === true}
              explicit={explicit}
              ready={ready}
              busy={busy}
              starting={core.state === "Starting"}
              hasActiveProfile={activeId !== null}
              sysproxyOn={state.sysproxy.enabled === true}
              tunOn={state.tun}
              coreRunning={live}
              mixedPort={facts.mixedPort}
              tunRefusal={setup.tunRefusal}
              downloading={download?.kind === "progress" || runningStep === "download"}
              onToggleProxy={() => void setup.toggleProxy()}
              onToggleTun={() => void setup.toggleTun()}
              onDownload={() => void setup.runStep("download")}
            />
            <RoutingModeCard mode={loaded.has("mode") ? state.mode : null} failed={failed.has("mode")} busy={busy} />
            <LiveRateCard
              feed={feed}
              dot={dotOf(core.state, core.state === "Running")}
              stateText={
                !loaded.has("core")
                  ? t("home.statePending")
                  : core.state === "Running" && engineName
                    ? engineName
                    : t(coreWordKey(core.state))
              }
            />
          </aside>
        </div>
      </div>
    </section>
  );
}

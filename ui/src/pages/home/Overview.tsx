import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import {
  ipcClient,
  type ConnectionsUpdate,
  type CoreStartError,
  type CoreStatus,
  type CurrentOutbound,
  type EngineConfig,
  type PlatformCapabilities,
  type SysproxyStatus,
  type TrafficSample,
} from "../../ipc/client";
import { logFailureOf } from "../../ipc/diagLog";
import { uiNotices } from "../../ipc/notices";
import { isUnbuiltCommand } from "../../ipc/unbuilt";
import { useText } from "../../i18n";
import { Button, Icon, NodeName, PageHead } from "../../kit";
import { useOperationNotice } from "../../notices/NotificationProvider";
import { notices } from "../../notices/publisher";
import { requestNavigation, type NavigationRequest } from "../../shell/navigation";
import { newSubscriberId, releaseSubscription } from "../../utils/subscriptions";
import { useGenerationTracker } from "../../utils/timers";
import { documentHidden, watchVisibility } from "../../utils/visibility";
import { DownloadFailedNote } from "./DownloadNote";
import { applyCoexistFindings, COEXIST_PERIOD_MS, freshCoexistMemory } from "./coexist";
import { LiveRateCard, LiveTrafficChart, PulseLine, TerminalProxyCopy } from "./HomeParts";
import { LiveFeed } from "./liveFeed";
import {
  coreWordKey,
  dotOf,
  engineDisplayName,
  finiteOrNull,
  FIRST_CONNECTION_KEY,
  guideStep,
  headlineKey,
  hintKey,
  isExplicitMode,
  isLive,
  isReady,
  isTakingOver,
  osName,
  pendingAfterRequest,
  takeoverState,
  TRANSFER_WINDOW_MS,
  type Facts,
  type FirstConnection,
  type GuideStep,
  type Sample,
  type StateKey,
} from "./model";
import { RoutingModeCard } from "./RoutingModeCard";
import { TakeoverPanel } from "./TakeoverPanel";

export interface OverviewProps {
  capabilities: PlatformCapabilities | null;
  /** The App shell's connection revision counter; its current value rises with every connection-state event. */
  connectionRevision: { readonly current: number };
  /** Settles when the App shell's connection-state subscriptions are registered. */
  listeners: Promise<void> | null;
  setupRequest: NavigationRequest | null;
}

const REFRESH_MS = 30_000;
const STATE_READ_SOURCE = "home-state-read";

interface VerifyResult {
  revision: number;
  profileId: string | null;
  reachable: boolean;
}

function readFirstConnection(): FirstConnection {
  try {
    const v = window.localStorage.getItem(FIRST_CONNECTION_KEY);
    return v === "pending" || v === "complete" ? v : null;
  } catch {
    return null;
  }
}

function writeFirstConnection(value: "pending" | "complete"): void {
  try {
    window.localStorage.setItem(FIRST_CONNECTION_KEY, value);
  } catch {
    // Storage refused: the guide follows the page's own state for this run.
  }
}

// Mounts of the page, so that an unmount's deferred unsubscription is skipped when the page
// was mounted again meanwhile.
let mounts = 0;

export function Overview({ capabilities, connectionRevision, listeners, setupRequest }: OverviewProps) {
  const t = useText();
  const tracker = useGenerationTracker();
  const mounted = useRef(true);

  const [engine, setEngine] = useState<EngineConfig | null>(null);
  const [profileIds, setProfileIds] = useState<string[]>([]);
  const [activeId, setActiveId] = useState<string | null>(null);
  const [core, setCore] = useState<CoreStatus>({ state: "Stopped" });
  const [sysproxy, setSysproxy] = useState<SysproxyStatus>({ enabled: false, port: 0 });
  const [tun, setTun] = useState(false);
  const [mode, setMode] = useState<string | null>("rule");
  const [outbound, setOutbound] = useState<{ node: string; delay_ms: number | null } | null>(null);
  // The samples and totals live in the feed; the page itself renders only when traffic starts or
  // stops flowing, not with every sample.
  const [feed] = useState(() => new LiveFeed());
  const lastTrafficAt = useRef(0);
  const [flowing, setFlowing] = useState(false);
  const [firstConnection, setFirstConnectionState] = useState<FirstConnection>(readFirstConnection);
  const [verify, setVerify] = useState<VerifyResult | null>(null);
  const [portConflict, setPortConflict] = useState<number | null>(null);
  const [runningStep, setRunningStep] = useState<GuideStep | null>(null);
  const [busy, setBusy] = useState(false);
  const [hidden, setHidden] = useState(documentHidden);
  const [reads, setReads] = useState<{ loaded: ReadonlySet<StateKey>; failed: ReadonlySet<StateKey> }>({
    loaded: new Set(),
    failed: new Set(),
  });
  const readsRef = useRef(reads);

  const setFirstConnection = useCallback((value: "pending" | "complete") => {
    writeFirstConnection(value);
    setFirstConnectionState(value);
  }, []);

  const mark = useCallback((key: StateKey, ok: boolean) => {
    const loaded = new Set(readsRef.current.loaded);
    const failed = new Set(readsRef.current.failed);
    if (ok) {
      loaded.add(key);
      failed.delete(key);
    } else {
      failed.add(key);
    }
    readsRef.current = { loaded, failed };
    setReads(readsRef.current);
  }, []);

  // One read of a key: applied only while no newer read or event of the key came.
  const read = useCallback(
    async <T,>(key: StateKey, call: () => Promise<T>, apply: (value: T) => void): Promise<void> => {
      const version = tracker.begin(key);
      try {
        const value = await call();
        if (!mounted.current || !tracker.current(key, version)) return;
        apply(value);
        mark(key, true);
      } catch (error) {
        // A command that is not built yet counts as absent, as in the frame.
        if (mounted.current && tracker.current(key, version) && !isUnbuiltCommand(error)) mark(key, false);
        logFailureOf(`home ${key}`)(error);
      }
    },
    [mark, tracker],
  );

  const noOutbound = useCallback(() => {
    tracker.invalidate("outbound");
    setOutbound(null);
    mark("outbound", true);
  }, [mark, tracker]);

  const stateReadText = useRef(t);
  stateReadText.current = t;

  const reload = useCallback(async () => {
    let running = false;
    await read("core", ipcClient.coreStatus, (status) => {
      setCore(status);
      running = status.state === "Running";
    });
    if (!running) noOutbound();
    const reads: Promise<void>[] = [
      read("profiles", () => ipcClient.listProfiles(), (list) =>
        setProfileIds(Array.isArray(list) ? list.map((p) => p.id) : []),
      ),
      read("active", ipcClient.activeProfileId, (id) => setActiveId(id ?? null)),
      read("proxy", ipcClient.sysproxyStatus, setSysproxy),
      read("tun", () => ipcClient.tunStatus(), (s) => setTun(s?.enabled === true)),
      read("mode", ipcClient.coreMode, (m) => setMode(typeof m === "string" ? m : null)),
      read("engine", ipcClient.getEngineConfig, setEngine),
    ];
    if (running) {
      reads.push(
        read("outbound", ipcClient.currentOutbound, (o: CurrentOutbound) =>
          setOutbound(o && typeof o.node === "string" ? { node: o.node, delay_ms: finiteOrNull(o.delay_ms) } : null),
        ),
      );
    }
    await Promise.all(reads);
    if (!mounted.current) return;
    if (readsRef.current.failed.size > 0) {
      void notices.publish({
        kind: "error",
        title: stateReadText.current("home.stateReadFailed"),
        source: STATE_READ_SOURCE,
        operationId: STATE_READ_SOURCE,
        actions: ["diagnostics"],
      });
    } else {
      void notices.resolve(STATE_READ_SOURCE);
    }
  }, [noOutbound, read]);

  const reloadRef = useRef(reload);
  reloadRef.current = reload;

  // Mount: the first reload (then the boot skeleton goes), the listeners, the history, the
  // streams once the listeners are registered, and the 30 s refresh. While the document is hidden
  // (the window closed to the status menu) nobody sees the figures: the page leaves the streams, its
  // refresh rests and samples that still come are not applied. Seen again, it reads everything
  // afresh: the state, the engine's whole speed history (kept natively meanwhile), then the streams,
  // whose first connection table comes at once.
  useEffect(() => {
    mounted.current = true;
    const mine = ++mounts;
    const subscriber = newSubscriberId("home");
    let hiddenNow = documentHidden();
    void reloadRef.current().finally(() => window.dispatchEvent(new Event("vl:boot-ready")));
    const readSamples = (list: unknown): Sample[] | null =>
      Array.isArray(list) ? list.map((s: TrafficSample) => ({ up: finiteOrNull(s?.up) ?? 0, down: finiteOrNull(s?.down) ?? 0 })) : null;
    const registrations = [
      ipcClient.onCoreStatus((status) => {
        tracker.invalidate("core");
        setCore(status);
        mark("core", true);
        if (status.state !== "Running") {
          lastTrafficAt.current = 0;
          setFlowing(false);
          noOutbound();
        } else {
          void reloadRef.current();
        }
        void read("tun", () => ipcClient.tunStatus(), (s) => setTun(s?.enabled === true));
      }),
      ipcClient.onSysproxyStatus((status) => {
        tracker.invalidate("proxy");
        setSysproxy(status);
        mark("proxy", true);
      }),
      ipcClient.onTunStatus((enabled) => {
        tracker.invalidate("tun");
        setTun(enabled === true);
        mark("tun", true);
      }),
      ipcClient.onCoreMode((value) => {
        tracker.invalidate("mode");
        setMode(value);
        mark("mode", true);
      }),
      ipcClient.onTraffic((sample: TrafficSample) => {
        if (hiddenNow) return;
        const up = finiteOrNull(sample?.up) ?? 0;
        const down = finiteOrNull(sample?.down) ?? 0;
        feed.push({ up, down });
        if (up > 0 || down > 0) {
          lastTrafficAt.current = Date.now();
          setFlowing(true);
        }
      }),
      ipcClient.onConnections((payload: ConnectionsUpdate) => {
        if (hiddenNow) return;
        const truncated = finiteOrNull(payload?.truncated);
        // A whole table lists its rows; a change says how many there are now.
        const listed = "rows" in payload ? (Array.isArray(payload.rows) ? payload.rows.length : null) : finiteOrNull(payload?.count);
        feed.setConnections({ up: finiteOrNull(payload?.upload_total), down: finiteOrNull(payload?.download_total) }, truncated ?? listed);
      }),
      ipcClient.onEngineChanged(() => void reloadRef.current()),
    ];
    const onSwitched = () => void reloadRef.current();
    window.addEventListener("vl:profile-switched", onSwitched);
    const subscribe = () => {
      ipcClient.subscribeTraffic(subscriber).catch(logFailureOf("subscribe_traffic"));
      ipcClient.subscribeConnections(subscriber, false).catch(logFailureOf("subscribe_connections"));
    };
    const unsubscribe = () => {
      ipcClient.unsubscribeTraffic(subscriber).catch(logFailureOf("unsubscribe_traffic"));
      ipcClient.unsubscribeConnections(subscriber).catch(logFailureOf("unsubscribe_connections"));
    };
    const listening = Promise.all(registrations);
    listening.catch(logFailureOf("home listeners"));
    // Runs `then` once the listeners are registered; never when one of them failed.
    const whenListening = (then: () => void) => void listening.then(then, () => {});
    // Samples that came before the history stay after it. A page seen again after it was hidden
    // reads the history once more (below) and puts it in place of every sample held, then joins the
    // streams again, so that no sample comes twice; a history of the mount that answers only then
    // is not applied.
    let shown = 0;
    ipcClient.trafficHistory().then(
      (history) => {
        const samples = readSamples(history);
        if (mounted.current && shown === 0 && samples && samples.length > 0) feed.prepend(samples);
      },
      logFailureOf("traffic_history"),
    );
    whenListening(() => {
      if (mounted.current && !hiddenNow) subscribe();
    });
    let timer: number | undefined;
    const arm = () => {
      window.clearInterval(timer);
      timer = window.setInterval(() => {
        void reloadRef.current();
        subscribe();
      }, REFRESH_MS);
    };
    if (!hiddenNow) arm();
    const stopWatching = watchVisibility((nowHidden) => {
      hiddenNow = nowHidden;
      setHidden(nowHidden);
      if (nowHidden) {
        window.clearInterval(timer);
        timer = undefined;
        shown += 1;
        whenListening(() => {
          if (mounted.current && hiddenNow) unsubscribe();
        });
        return;
      }
      const turn = ++shown;
      const current = () => mounted.current && !hiddenNow && shown === turn;
      arm();
      void reloadRef.current();
      whenListening(() => {
        if (!current()) return;
        void ipcClient
          .trafficHistory()
          .then((history) => {
            const samples = readSamples(history);
            if (current() && samples) feed.replaceSamples(samples);
          }, logFailureOf("traffic_history"))
          .finally(() => {
            if (current()) subscribe();
          });
      });
    });
    return () => {
      mounted.current = false;
      stopWatching();
      window.clearInterval(timer);
      window.removeEventListener("vl:profile-switched", onSwitched);
      registrations.forEach(releaseSubscription);
      for (const key of ["core", "profiles", "active", "proxy", "tun", "mode", "engine", "outbound"]) tracker.invalidate(key);
      queueMicrotask(() => {
        if (mounts !== mine) return;
        unsubscribe();
      });
    };
  }, [feed, mark, noOutbound, read, tracker]);

  // The path shows traffic until TRANSFER_WINDOW_MS after the last sample that carried some: while
  // it flows, one timer for the end of the window after the latest such sample (armed again when a
  // later sample moved that end), and none while nothing flows, so an idle window does not render.
  useEffect(() => {
    if (!flowing) return;
    let timer: number | undefined;
    const arm = () => {
      const left = lastTrafficAt.current + TRANSFER_WINDOW_MS - Date.now();
      if (left <= 0) setFlowing(false);
      else timer = window.setTimeout(arm, left);
    };
    arm();
    return () => window.clearTimeout(timer);
  }, [flowing]);

  // Other proxies and VPNs: at mount and every minute.
  const coexistMemory = useRef(freshCoexistMemory());
  const text = useRef(t);
  text.current = t;
  useEffect(() => {
    let alive = true;
    const ask = async () => {
      try {
        const findings = await ipcClient.coexistDetect();
        if (!alive || !Array.isArray(findings)) return;
        coexistMemory.current = applyCoexistFindings(findings, coexistMemory.current, {
          coexistTitle: text.current("home.coexistTitle"),
          coexistHint: text.current("home.coexistHint"),
          sysproxyLostTitle: text.current("home.sysproxyLostTitle"),
        });
      } catch (error) {
        if (alive) uiNotices.error(error, "coexist-read");
      }
    };
    void ask();
    const timer = window.setInterval(() => void ask(), COEXIST_PERIOD_MS);
    return () => {
      alive = false;
      window.clearInterval(timer);
    };
  }, []);

  // The engine download's notice: its success brings the installed engine into the state.
  const download = useOperationNotice("core-download");
  const downloadKind = download?.kind;
  useEffect(() => {
    if (downloadKind === "success") void reloadRef.current();
  }, [downloadKind]);

  const facts: Facts = {
    capabilities,
    engineLoaded: engine !== null,
    engineName: engineDisplayName(engine?.engine),
    coreInstalled: engine?.core_installed === true,
    mixedPort: typeof engine?.mixed_port === "number" ? engine.mixed_port : null,
    profileIds,
    activeId,
    coreState: core.state,
    coreLoaded: reads.loaded.has("core"),
    sysproxy: sysproxy.enabled === true,
    tun,
    loaded: reads.loaded,
    failed: reads.failed,
    firstConnection,
  };
  const ready = isReady(facts);
  const live = isLive(facts);
  const explicit = isExplicitMode(facts);
  const step = guideStep(facts);

  // The first-connection state: a fresh installation, and setup requests.
  const noSource = reads.loaded.has("active") && !reads.failed.has("active") && !activeId;
  useEffect(() => {
    if (noSource && firstConnection !== "pending") setFirstConnection("pending");
  }, [noSource, firstConnection, setFirstConnection]);
  const handledRequest = useRef<NavigationRequest | null>(null);
  useEffect(() => {
    if (!setupRequest || !ready || handledRequest.current === setupRequest) return;
    handledRequest.current = setupRequest;
    if (pendingAfterRequest(readFirstConnection(), core.state)) setFirstConnection("pending");
  }, [setupRequest, ready, core.state, setFirstConnection]);

  async function runStep(which: GuideStep) {
    if (runningStep || busy || !engine) return;
    if (which === "verify" && !listeners) return;
    if (which === "takeover") return;
    setRunningStep(which);
    if (which !== "verify") setBusy(true);
    try {
      if (which === "download") {
        await ipcClient.coreInstall(engine.engine).catch(logFailureOf("core_install"));
      } else if (which === "start") {
        setPortConflict(null);
        const r = await notices.run("setup-core-start", "", () => ipcClient.coreStart(), undefined, {
          feedback: "error-only",
          titleKey: "setup.startAction",
        });
        if (!r.ok) {
          const e = r.error as CoreStartError | null;
          if (e?.kind === "portUnavailable" && typeof e.port === "number" && e.port === engine.mixed_port) setPortConflict(e.port);
        }
      } else if (which === "verify") {
        await listeners;
        const revision = connectionRevision.current;
        const profileId = activeId;
        setVerify(null);
        const r = await notices.run("setup-verify", "", () => ipcClient.testSite("github"), undefined, {
          feedback: "error-only",
          titleKey: "setup.verifyAction",
        });
        if (mounted.current && revision === connectionRevision.current) {
          const reachable = r.ok && r.value?.status === "ok";
          setVerify({ revision, profileId, reachable });
          if (reachable) setFirstConnection("complete");
        }
      }
    } catch (error) {
      uiNotices.error(error, "setup-verify");
    } finally {
      if (mounted.current) {
        setRunningStep(null);
        if (which !== "verify") setBusy(false);
      }
    }
    if (which !== "verify" && mounted.current) await reload();
  }

  async function toggleProxy() {
    if (busy) return;
    setBusy(true);
    try {
      if (explicit) {
        if (live) await ipcClient.coreStop().catch(logFailureOf("core_stop"));
        else
          await notices.run("explicit-core", "", () => ipcClient.coreStart(), undefined, {
            feedback: "error-only",
            titleKey: "home.core",
          });
      } else {
        await ipcClient.sysproxyToggle().catch(logFailureOf("sysproxy_toggle"));
      }
    } finally {
      await reload();
      if (mounted.current) setBusy(false);
    }
  }

  async function toggleTun() {
    if (busy) return;
    setBusy(true);
    try {
      await ipcClient.setTun(!tun).catch(logFailureOf("set_tun"));
    } finally {
      await reload();
      if (mounted.current) setBusy(false);
    }
  }

  const revision = connectionRevision.current;
  const shownVerify =
    verify && ready && verify.revision === revision && verify.profileId === activeId && core.state === "Running"
      ? verify
      : null;
  const headline = headlineKey(facts);
  const hint = hintKey(facts, step);
  const takeover = takeoverState(facts);
  const coreWord = reads.loaded.has("core") ? t(coreWordKey(core.state)) : t("home.statePending");
  const engineName = facts.engineName;
  const transferring =
    core.state === "Running" &&
    (isTakingOver(facts) || explicit) &&
    outbound !== null &&
    flowing;
  const routeTitle = mode === "direct" ? "studio.directRouting" : mode === "global" ? "studio.globalRouting" : "studio.routing";
  const verifying = runningStep === "verify";
  const showVerify = step === "verify" || shownVerify !== null;
  const verifyLabel = verifying
    ? "setup.verifying"
    : shownVerify?.reachable === true
      ? "setup.verified"
      : shownVerify
        ? "setup.retryVerify"
        : "setup.verifyAction";
  const verifyIcon = verifying ? "activity" : shownVerify?.reachable ? "check" : shownVerify ? "refresh" : "activity";
  const downloadFailed = download?.kind === "error";
  const downloadRunning = download?.kind === "progress";
  const os = useMemo(() => osName(navigator.userAgent), []);

  return (
    <section className="vl-home-page" id="vl-first-connection">
      <PageHead title={t("nav.home")} />
      <div className="vl-home-layout">
        <div className="vl-home-main">
          <div className="vl-home-lead" data-step={step ?? ""}>
            <div className="vl-home-lead-row">
              <h2 className="vl-home-headline">{t(headline.key, headline.vars)}</h2>
              {showVerify && (
                <Button
                  className="vl-path-test"
                  title={t("setup.verifyHint")}
                  aria-description={t("setup.verifyHint")}
                  disabled={busy || !listeners || verifying}
                  loading={verifying}
                  onClick={() => void runStep("verify")}
                >
                  <Icon name={verifyIcon} />
                  {t(verifyLabel)}
                </Button>
              )}
            </div>
            {hint && (
              <p className="vl-home-note vl-home-lead-meta">
                {t(hint.key, hint.vars)}
                {hint.kind === "retry" && (
                  <Button size="small" onClick={() => void reload()}>
                    {t("home.retryState")}
                  </Button>
                )}
              </p>
            )}
            {step === "import" && (
              <div className="vl-home-import">
                <Button
                  variant="primary"
                  onClick={() => requestNavigation({ page: "profiles", control: "vl-import-profile" })}
                >
                  {t("setup.importAction")}
                </Button>
                <p>{t("setup.importHint")}</p>
              </div>
            )}
            {step === "download" && downloadFailed && <DownloadFailedNote details={download?.details} />}
            {step === "start" && portConflict !== null && (
              <p className="vl-home-note" role="alert">
                {t("setup.portConflict")}
                <Button
                  size="small"
                  onClick={() => requestNavigation({ page: "settings", settingSection: "network", control: "vl-port-setting" })}
                >
                  {t("setup.editPort")}
                </Button>
              </p>
            )}
          </div>

          <section className="vl-card vl-home-path" aria-label={t("studio.path")}>
            <div
              className="vl-route-flow"
              data-transferring={transferring ? "" : undefined}
              data-paused={hidden ? "" : undefined}
            >
              <div className="vl-route-mark" data-node="device">
                <Icon name="device" />
                <b className="vl-route-title">{t("studio.thisDevice")}</b>
                <small>{os}</small>
                <span className="vl-route-takeover" data-state={takeover.state}>
                  {takeover.textKey ? t(takeover.textKey) : ""}
                </span>
                {takeover.state === "warn" && !explicit && (
                  <Button
                    size="small"
                    disabled={busy || core.state === "Starting" || !activeId}
                    onClick={() => void toggleProxy()}
                  >
                    {t("home.linkEnable")}
                  </Button>
                )}
              </div>
              <PulseLine side="a" state={live ? "on" : "off"} />
              <div className="vl-route-mark" data-node="engine">
                <span className={`vl-dot ${dotOf(core.state, live)}`} aria-hidden="true" />
                <b className="vl-route-title">{t(routeTitle)}</b>
                <small>{reads.loaded.has("core") && engineName ? `${coreWord} · ${engineName}` : coreWord}</small>
                {(step === "download" || step === "start") && (
                  <Button
                    variant="primary"
                    size="small"
                    disabled={busy}
                    loading={
                      runningStep === step ||
                      (step === "download" && downloadRunning) ||
                      (step === "start" && core.state === "Starting")
                    }
                    onClick={() => void runStep(step)}
                  >
                    {t(
                      step === "download"
                        ? downloadFailed
                          ? "setup.retryDownload"
                          : "setup.downloadAction"
                        : "setup.startAction",
                    )}
                  </Button>
                )}
              </div>
              <PulseLine side="b" state={transferring ? "on" : "off"} />
              <div className="vl-route-mark" data-node="exit">
                <Icon name="globe" />
                <b className="vl-route-title" title={outbound?.node ?? ""}>
                  {outbound ? <NodeName name={outbound.node} /> : "—"}
                </b>
                <small>
                  {outbound && outbound.delay_ms !== null && outbound.delay_ms > 0
                    ? `${outbound.delay_ms} ms`
                    : outbound && outbound.delay_ms === 0
                      ? t("sites.error.timeout")
                      : coreWord}
                </small>
              </div>
            </div>
          </section>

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
              sysproxyOn={sysproxy.enabled === true}
              tunOn={tun}
              coreRunning={live}
              mixedPort={facts.mixedPort}
              onToggleProxy={() => void toggleProxy()}
              onToggleTun={() => void toggleTun()}
            />
            <RoutingModeCard
              mode={reads.loaded.has("mode") ? mode : null}
              failed={reads.failed.has("mode")}
              busy={busy}
            />
            <LiveRateCard
              feed={feed}
              dot={dotOf(core.state, core.state === "Running")}
              stateText={
                !reads.loaded.has("core")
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

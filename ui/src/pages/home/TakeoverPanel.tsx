import { useCallback, useEffect, useRef, useState } from "react";
import { ipcClient, type CoreStatus, type PlatformCapabilities, type SysproxyStatus } from "../../ipc/client";
import { logFailureOf } from "../../ipc/diagLog";
import { uiNotices } from "../../ipc/notices";
import { useText } from "../../i18n";
import { SettingRow, Switch } from "../../kit";
import { releaseSubscription } from "../../utils/subscriptions";
import { useGenerationTracker } from "../../utils/timers";
import { applyCoexistFindings, COEXIST_PERIOD_MS, freshCoexistMemory, type CoexistFinding } from "./coexist";

const LOAD = "takeover";
const TUN_LOAD = "takeover-tun";

interface TunStatus {
  enabled: boolean;
  ready: boolean;
  core_running: boolean;
}

interface TakeoverState {
  sysproxy: SysproxyStatus;
  core: CoreStatus;
  activeProfile: string | null;
}

export interface TakeoverPanelProps {
  capabilities: PlatformCapabilities | null;
}

/**
 * The Overview's takeover card: the system-proxy and TUN switches. It reads the system
 * proxy, TUN, the engine and the active profile together; a failed read leaves the
 * switches disabled until a later read succeeds. A switch's outcome reaches the user
 * through the notices the native side publishes; the page follows `sysproxy://status`,
 * `tun://status` and `core://status` without reloading. While the card is shown it asks
 * for competing proxies and VPNs every minute and reports them as notices.
 */
export function TakeoverPanel({ capabilities }: TakeoverPanelProps) {
  const t = useText();
  const tracker = useGenerationTracker();
  const [state, setState] = useState<TakeoverState | null>(null);
  const [busy, setBusy] = useState(false);
  // The TUN switch's own reading: it does not wait on the other reads.
  const [tun, setTun] = useState<boolean | null>(null);

  const reload = useCallback(async () => {
    const generation = tracker.begin(LOAD);
    const tunGeneration = tracker.begin(TUN_LOAD);
    void ipcClient.tunStatus<TunStatus>().then(
      (status) => {
        if (tracker.current(TUN_LOAD, tunGeneration)) setTun(status.enabled === true);
      },
      (error: unknown) => {
        if (tracker.current(TUN_LOAD, tunGeneration)) setTun(null);
        logFailureOf("tun status")(error);
      },
    );
    try {
      const [sysproxy, core, activeProfile] = await Promise.all([
        ipcClient.sysproxyStatus(),
        ipcClient.coreStatus(),
        ipcClient.activeProfileId(),
      ]);
      if (tracker.current(LOAD, generation)) setState({ sysproxy, core, activeProfile });
    } catch (error) {
      if (tracker.current(LOAD, generation)) setState(null);
      logFailureOf("takeover state")(error);
    }
  }, [tracker]);

  useEffect(() => {
    void reload();
    const registrations = [
      ipcClient.onSysproxyStatus<SysproxyStatus>((sysproxy) => setState((s) => (s ? { ...s, sysproxy } : s))),
      ipcClient.onTunStatus<boolean>((enabled) => setTun(enabled === true)),
      ipcClient.onCoreStatus<CoreStatus>((core) => setState((s) => (s ? { ...s, core } : s))),
      ipcClient.onProfileSwitched(() => void reload()),
    ];
    return () => {
      tracker.invalidate(LOAD);
      tracker.invalidate(TUN_LOAD);
      registrations.forEach(releaseSubscription);
    };
  }, [reload, tracker]);

  // Competing proxies and VPNs: asked at once and then every minute while the card is shown.
  const coexistMemory = useRef(freshCoexistMemory());
  // The texts of the language at each answer; a language change does not restart the period.
  const text = useRef(t);
  text.current = t;
  useEffect(() => {
    let alive = true;
    const ask = async () => {
      try {
        const findings = await ipcClient.coexistDetect<CoexistFinding[]>();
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

  const capable = capabilities?.system_proxy === true;
  const disabled = !state || busy || state.core.state === "Starting" || !state.activeProfile || !capable;
  const tunCapable = capabilities?.tun === true;
  const tunDisabled = tun === null || busy || !tunCapable;

  // The native side publishes the result notices; the page reloads in every case.
  async function toggleTun() {
    if (tun === null) return;
    setBusy(true);
    try {
      await ipcClient.setTun(!tun);
    } catch (error) {
      logFailureOf("set_tun")(error);
    } finally {
      await reload();
      setBusy(false);
    }
  }

  async function toggle() {
    setBusy(true);
    try {
      await ipcClient.sysproxyToggle();
      await reload();
    } catch (error) {
      // The native side has published the result notice.
      logFailureOf("sysproxy_toggle")(error);
    } finally {
      setBusy(false);
    }
  }

  return (
    <aside className="vl-home-side">
      <section className="vl-card vl-takeover-panel" aria-label={t("studio.takeover")}>
        <h2 className="vl-home-card-title">{t("studio.takeover")}</h2>
        <SettingRow
          className="vl-takeover-row"
          label={t("studio.proxy")}
          hint={capable ? t("studio.proxyHint") : t("linux.takeoverUnavailable")}
        >
          <Switch
            id="vl-setup-system-proxy"
            checked={state?.sysproxy.enabled === true}
            disabled={disabled}
            onChange={() => void toggle()}
          />
        </SettingRow>
        <SettingRow className="vl-takeover-row" label={t("settings.tun")} hint={t("studio.takeoverHelp")}>
          <Switch id="vl-setup-tun" checked={tun === true} disabled={tunDisabled} onChange={() => void toggleTun()} />
        </SettingRow>
      </section>
    </aside>
  );
}

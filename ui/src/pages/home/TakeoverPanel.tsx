import { useCallback, useEffect, useState } from "react";
import { ipcClient, type CoreStatus, type PlatformCapabilities, type SysproxyStatus } from "../../ipc/client";
import { logFailureOf } from "../../ipc/diagLog";
import { useText } from "../../i18n";
import { SettingRow, Switch } from "../../kit";
import { releaseSubscription } from "../../utils/subscriptions";
import { useGenerationTracker } from "../../utils/timers";

const LOAD = "takeover";

interface TakeoverState {
  sysproxy: SysproxyStatus;
  core: CoreStatus;
  activeProfile: string | null;
}

export interface TakeoverPanelProps {
  capabilities: PlatformCapabilities | null;
}

/**
 * The Overview's takeover card: the system-proxy switch. It reads the system proxy,
 * the engine and the active profile together; a failed read leaves the switch
 * disabled until a later read succeeds. The switch's outcome reaches the user
 * through the notices the native side publishes; the page follows
 * `sysproxy://status` and `core://status` without reloading.
 */
export function TakeoverPanel({ capabilities }: TakeoverPanelProps) {
  const t = useText();
  const tracker = useGenerationTracker();
  const [state, setState] = useState<TakeoverState | null>(null);
  const [busy, setBusy] = useState(false);

  const reload = useCallback(async () => {
    const generation = tracker.begin(LOAD);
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
      ipcClient.onCoreStatus<CoreStatus>((core) => setState((s) => (s ? { ...s, core } : s))),
      ipcClient.onProfileSwitched(() => void reload()),
    ];
    return () => {
      tracker.invalidate(LOAD);
      registrations.forEach(releaseSubscription);
    };
  }, [reload, tracker]);

  const capable = capabilities?.system_proxy === true;
  const disabled = !state || busy || state.core.state === "Starting" || !state.activeProfile || !capable;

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
      </section>
    </aside>
  );
}

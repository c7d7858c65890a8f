import { useCallback, useEffect, useRef, useState } from "react";
import { ipcClient, type PlatformCapabilities } from "../../ipc/client";
import { uiNotices } from "../../ipc/notices";
import { useText } from "../../i18n";
import { Button, Modal, SettingRow } from "../../kit";
import type { NavigationRequest } from "../../shell/navigation";
import { useGenerationTracker } from "../../utils/timers";
import { ListenerControls } from "./ListenerControls";
import { ProxyBypassEditor } from "./ProxyBypassEditor";

const LOAD = "network-settings";

export interface NetworkSectionProps {
  capabilities: PlatformCapabilities | null;
  focusTarget: NavigationRequest | null;
}

/** The settings page's network section: the connection settings this build offers. */
export function NetworkSection({ capabilities, focusTarget }: NetworkSectionProps) {
  const t = useText();
  const tracker = useGenerationTracker();
  const [bypass, setBypass] = useState<string[] | null>(null);
  const [listener, setListener] = useState<{ port: number; lan: boolean } | null>(null);
  const [dialog, setDialog] = useState(false);
  const [busy, setBusy] = useState(0);
  const running = useRef(new Set<string>());

  // The engine settings; of overlapping loads only the newest applies.
  const reload = useCallback(async () => {
    const generation = tracker.begin(LOAD);
    try {
      const config = await ipcClient.getEngineConfig();
      if (!tracker.current(LOAD, generation)) return;
      setBypass(Array.isArray(config?.proxy_bypass) ? config.proxy_bypass : []);
      if (typeof config?.mixed_port === "number") setListener({ port: config.mixed_port, lan: config.allow_lan === true });
    } catch (error) {
      if (tracker.current(LOAD, generation)) uiNotices.error(error, "setting-network-read");
    }
  }, [tracker]);

  useEffect(() => {
    void reload();
    return () => {
      tracker.invalidate(LOAD);
    };
  }, [reload, tracker]);

  const showBypass = capabilities?.system_proxy === true;

  // One change per key at a time; the section is disabled while any runs, and the settings are
  // read again after every change.
  const run = useCallback(
    async (key: string, change: () => Promise<unknown>, onError: (error: unknown) => void) => {
      if (running.current.has(key)) return false;
      running.current.add(key);
      setBusy((n) => n + 1);
      try {
        await change();
        return true;
      } catch (error) {
        onError(error);
        return false;
      } finally {
        running.current.delete(key);
        setBusy((n) => n - 1);
        await reload();
      }
    },
    [reload],
  );

  // A navigation to the port row focuses its input, else its first control.
  useEffect(() => {
    if (focusTarget?.control !== "mixed-port") return;
    const row = document.getElementById("vl-port-setting");
    const target = document.getElementById("mixed-port") ?? row?.querySelector<HTMLElement>("button, input");
    row?.scrollIntoView({ block: "center" });
    target?.focus();
  }, [focusTarget]);

  // A navigation to the bypass row brings it into view and focuses its button.
  useEffect(() => {
    if (focusTarget?.control !== "vl-proxy-bypass" || !showBypass) return;
    const element = document.getElementById("vl-proxy-bypass");
    element?.scrollIntoView({ block: "center" });
    element?.querySelector<HTMLButtonElement>("button")?.focus();
  }, [focusTarget, showBypass]);

  const saved = bypass ?? [];
  return (
    <section className="vl-settings-group" aria-label={t("layout.connectionSettings")}>
      <h2 className="vl-settings-group-title">{t("layout.connectionSettings")}</h2>
      <fieldset className="vl-settings-fieldset" disabled={busy > 0 || listener === null}>
        <ListenerControls
          mixedPort={listener?.port ?? null}
          allowLan={listener?.lan ?? null}
          run={run}
          onPortApplied={(port) => setListener((l) => (l ? { ...l, port } : l))}
        />
      </fieldset>
      {showBypass && (
        <SettingRow
          id="vl-proxy-bypass"
          label={t("settings.bypass.title")}
          hint={saved.length > 0 ? t("settings.bypass.summary", { n: saved.length }) : t("settings.bypass.hint")}
        >
          <Button size="small" disabled={bypass === null} onClick={() => setDialog(true)}>
            {t("settings.configure")}
          </Button>
        </SettingRow>
      )}
      <Modal open={dialog} width={520} title={t("settings.bypass.title")} onCancel={() => setDialog(false)}>
        <ProxyBypassEditor saved={saved} onSaved={reload} />
      </Modal>
    </section>
  );
}

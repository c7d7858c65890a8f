import { useCallback, useEffect, useState } from "react";
import { ipcClient, type PlatformCapabilities } from "../../ipc/client";
import { uiNotices } from "../../ipc/notices";
import { useText } from "../../i18n";
import { Button, Modal, SettingRow } from "../../kit";
import type { NavigationRequest } from "../../shell/navigation";
import { useGenerationTracker } from "../../utils/timers";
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
  const [dialog, setDialog] = useState(false);

  // The engine settings; of overlapping loads only the newest applies.
  const reload = useCallback(async () => {
    const generation = tracker.begin(LOAD);
    try {
      const config = await ipcClient.getEngineConfig();
      if (!tracker.current(LOAD, generation)) return;
      setBypass(Array.isArray(config?.proxy_bypass) ? config.proxy_bypass : []);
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

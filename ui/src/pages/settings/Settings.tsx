import { useEffect, useRef, useState } from "react";
import { useText } from "../../i18n";
import type { PlatformCapabilities } from "../../ipc/client";
import { useCoreStatus } from "../../hooks/engineStatus";
import { useAppVersionRead, useSettingsValues, type SettingsKey } from "../../hooks/settings";
import { Button, Modal } from "../../kit";
import { notices } from "../../notices/publisher";
import type { NavigationRequest, SettingSection } from "../../shell/navigation";
import { PageFrame } from "../PageFrame";
import { AppSection, useUpdateCheck } from "./AppSection";
import { DnsDialog } from "./Dialogs";
import { GeneralSection } from "./GeneralSection";
import { NetworkSection } from "./NetworkSection";
import { ProxyBypassEditor } from "./ProxyBypassEditor";
import { useSettingChange } from "./useSettingChange";

export interface SettingsProps {
  section: SettingSection;
  capabilities: PlatformCapabilities | null;
  focusTarget: NavigationRequest | null;
}

const SECTION_TITLES: Record<SettingSection, string> = {
  general: "studio.general",
  network: "studio.network",
  app: "studio.logsUpdates",
};

// The reads a section's fields cannot be edited without; the others (TUN, engine binary, log
// settings) only fill their own rows, so a failed one leaves the rest of the section usable.
const SECTION_KEYS: Record<SettingSection, SettingsKey[]> = {
  network: ["engine"],
  general: ["ui", "autostart", "activity"],
  app: ["updates"],
};
const REQUIRED_KEYS = new Set<SettingsKey>(Object.values(SECTION_KEYS).flat());

/** Once the section is ready, moves the focus to the control a navigation asked for. */
function useFocusTarget(ready: boolean, focusTarget: NavigationRequest | null) {
  const focusHandled = useRef<NavigationRequest | null>(null);
  useEffect(() => {
    if (!ready || !focusTarget || focusHandled.current === focusTarget) return;
    focusHandled.current = focusTarget;
    const control = (focusTarget as { control?: string }).control;
    if (!control) return;
    requestAnimationFrame(() => {
      const el =
        document.getElementById(control) ??
        (control === "mixed-port" ? document.getElementById("vl-port-setting") : null) ??
        (control === "vl-core-download" ? document.getElementById("vl-engine-setting") : null);
      if (!el) return;
      el.scrollIntoView({ block: "center" });
      const target = el.matches("button, input, textarea, select, a")
        ? el
        : el.querySelector<HTMLElement>(
            "button:not(:disabled), input:not(:disabled), textarea:not(:disabled), select:not(:disabled), a",
          );
      target?.focus({ preventScroll: true });
    });
  }, [ready, focusTarget]);
}

export function Settings({ section, capabilities, focusTarget }: SettingsProps) {
  const t = useText();
  const version = useAppVersionRead((error) => notices.error(error, "app-version-read"));
  const coreStatus = useCoreStatus();
  const text = useRef(t);
  text.current = t;
  const { values, put, loaded, failed, revision, loadAll } = useSettingsValues((bad) => {
    if ([...bad].some((k) => REQUIRED_KEYS.has(k)))
      void notices.publish({
        kind: "error",
        title: text.current("settings.readFailed"),
        source: "settings-read",
        operationId: "settings-read",
      });
    else void notices.resolve("settings-read");
  });
  const { busy, single, change } = useSettingChange(loadAll);
  const check = useUpdateCheck(put);
  const [bypassOpen, setBypassOpen] = useState(false);
  const [dnsOpen, setDnsOpen] = useState(false);

  const ready = SECTION_KEYS[section].every((k) => loaded.has(k) && !failed.has(k));
  const sectionFailed = SECTION_KEYS[section].some((k) => failed.has(k));
  useFocusTarget(ready, focusTarget);
  const { engine } = values;

  return (
    <PageFrame titleKey={SECTION_TITLES[section]} className={`vl-settings-page vl-settings-${section}`}>
      {!ready && (
        <div className="vl-settings-status-bar" role="status">
          {sectionFailed ? (
            <>
              <span>{t("settings.readFailed")}</span>
              <Button size="small" onClick={loadAll}>
                {t("home.retryState")}
              </Button>
            </>
          ) : (
            <span>{t("home.statePendingHint")}</span>
          )}
        </div>
      )}
      <fieldset className="vl-settings-fields" disabled={!ready || busy.size > 0}>
        {section === "network" && (
          <NetworkSection
            values={values}
            capabilities={capabilities}
            coreState={coreStatus?.state}
            ready={ready}
            revision={revision}
            change={change}
            single={single}
            reload={loadAll}
            onPortApplied={(port) => engine && put("engine", { ...engine, mixed_port: port })}
            onOpenBypass={() => setBypassOpen(true)}
            onOpenDns={() => setDnsOpen(true)}
          />
        )}
        {section === "general" && <GeneralSection values={values} change={change} put={put} />}
        {section === "app" && <AppSection values={values} check={check} version={version} change={change} put={put} />}
      </fieldset>
      <Modal open={bypassOpen} width={520} title={t("settings.bypass.title")} onCancel={() => setBypassOpen(false)}>
        <ProxyBypassEditor saved={engine?.proxy_bypass ?? []} onSaved={loadAll} />
      </Modal>
      <DnsDialog open={dnsOpen} engine={engine?.engine} onClose={() => setDnsOpen(false)} onSaved={loadAll} />
    </PageFrame>
  );
}

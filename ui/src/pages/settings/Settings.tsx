import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useText } from "../../i18n";
import { ipcClient, isThemeChoice, type EngineConfig, type PlatformCapabilities, type UiSettings } from "../../ipc/client";
import { useCoreStatus } from "../../hooks/engineStatus";
import { useAppVersion } from "../../hooks/settings";
import { Button, Modal, Select, SettingRow, Switch, TextInput } from "../../kit";
import { notices } from "../../notices/publisher";
import type { NavigationRequest, SettingSection } from "../../shell/navigation";
import { PageFrame } from "../PageFrame";
import { DnsDialog } from "./Dialogs";
import { EngineSetting } from "./EngineSetting";
import { LanPanel } from "./LanPanel";
import { ProxyBypassEditor } from "./ProxyBypassEditor";
export type { UpdateState, LogsSettings, UpdateSwitches, TunStatus } from "../../ipc/types";
import type { UpdateState, LogsSettings, UpdateSwitches, TunStatus } from "../../ipc/types";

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

type LoadKey = "engine" | "tun" | "binary" | "ui" | "autostart" | "activity" | "logs" | "updates";
// The reads a section's fields cannot be edited without; the others (TUN, engine binary, log
// settings) only fill their own rows, so a failed one leaves the rest of the section usable.
const SECTION_KEYS: Record<SettingSection, LoadKey[]> = {
  network: ["engine"],
  general: ["ui", "autostart", "activity"],
  app: ["updates"],
};
const REQUIRED_KEYS = new Set<LoadKey>(Object.values(SECTION_KEYS).flat());
const TITLE_KEYS: Record<string, string> = {
  logs: "settings.logsSave",
  retention: "settings.logsRetention",
  "auto-check": "settings.autoCheck",
  "auto-download": "settings.autoDownload",
};

/** The Linux build's own rows (TUN authorization, WireGuard coexistence); never shown on macOS. */
export const isLinuxAgent = (userAgent: string) => userAgent.includes("Linux");
interface BinaryInfo {
  source: "builtin" | "data" | "missing";
  version: string | null;
}

/** The port text's value when it is a whole number from 1024 to 65535 (blanks around it allowed). */
export function parsePort(text: string): number | null {
  const trimmed = text.trim();
  if (!/^[0-9]+$/.test(trimmed)) return null;
  const n = Number(trimmed);
  return n >= 1024 && n <= 65535 ? n : null;
}

/** The update row's hint. */
export function updateHint(
  t: (key: string, values?: Record<string, string | number>) => string,
  state: UpdateState | null,
  checked: boolean,
): string {
  if (state?.downloaded) return t("settings.updateReady");
  if (state?.progress) {
    const [done, total] = state.progress;
    if (total > 0) return `${t("settings.updateProgress")} ${Math.min(100, Math.floor((done / total) * 100))}%`;
    return t("settings.updateProgress");
  }
  if (state) return t("settings.newVersion", { v: state.version });
  if (checked) return t("settings.upToDate");
  return "";
}

function Group({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div className="vl-settings-group">
      <h3 className="vl-settings-group-title">{title}</h3>
      <div className="vl-rows">{children}</div>
    </div>
  );
}

export function Settings({ section, capabilities, focusTarget }: SettingsProps) {
  const t = useText();
  const version = useAppVersion();
  const [engine, setEngine] = useState<EngineConfig | null>(null);
  const [ui, setUi] = useState<UiSettings | null>(null);
  const [activity, setActivity] = useState(false);
  const [autostart, setAutostart] = useState(false);
  const [logs, setLogs] = useState<LogsSettings | null>(null);
  const [updates, setUpdates] = useState<UpdateSwitches | null>(null);
  const [binary, setBinary] = useState<BinaryInfo | null>(null);
  const [tun, setTun] = useState<TunStatus | null>(null);
  const [updateState, setUpdateState] = useState<UpdateState | null>(null);
  const [dnsSummary, setDnsSummary] = useState<{ custom: boolean; n: number } | null>(null);
  const [loaded, setLoaded] = useState<Set<LoadKey>>(new Set());
  const [failed, setFailed] = useState<Set<LoadKey>>(new Set());
  const [busy, setBusy] = useState<Set<string>>(new Set());
  const busyRef = useRef(new Set<string>());
  const generation = useRef(0);
  const [portOpen, setPortOpen] = useState(false);
  const [portText, setPortText] = useState("");
  const [portInvalid, setPortInvalid] = useState(false);
  const [portApplying, setPortApplying] = useState(false);
  const portTyped = useRef(false);
  const editButton = useRef<HTMLButtonElement | null>(null);
  const [bypassOpen, setBypassOpen] = useState(false);
  const [dnsOpen, setDnsOpen] = useState(false);
  const [checking, setChecking] = useState(false);
  const [checked, setChecked] = useState(false);
  const focusHandled = useRef<NavigationRequest | null>(null);
  const coreStatus = useCoreStatus();
  const [loadRevision, setLoadRevision] = useState(0);

  const loadAll = useCallback(() => {
    const gen = ++generation.current;
    setLoadRevision(gen);
    const done = new Set<LoadKey>();
    const bad = new Set<LoadKey>();
    const one = <T,>(key: LoadKey, call: () => Promise<T>, apply: (v: T) => void) =>
      call().then(
        (v) => {
          if (gen !== generation.current) return;
          apply(v);
          done.add(key);
        },
        () => {
          if (gen === generation.current) bad.add(key);
        },
      );
    void Promise.all([
      one("engine", ipcClient.getEngineConfig, (v) => {
        setEngine(v);
        if (!portTyped.current) setPortText(v.mixed_port != null ? String(v.mixed_port) : "");
        void one("binary", () => ipcClient.coreBinaryInfoFor(v.engine), (b) => setBinary(b));
      }),
      one("ui", ipcClient.getUiSettings, setUi),
      one("activity", ipcClient.getActivityReporting, setActivity),
      one("autostart", ipcClient.autostartStatus, setAutostart),
      one("tun", () => ipcClient.tunStatus(), setTun),
      one("logs", () => ipcClient.logsSettings(), setLogs),
      one("updates", () => ipcClient.updateSettingsGet(), setUpdates),
    ]).then(() => {
      if (gen !== generation.current) return;
      setLoaded((prev) => new Set([...prev, ...done]));
      setFailed(bad);
      if ([...bad].some((k) => REQUIRED_KEYS.has(k))) void notices.publish({ kind: "error", title: t("settings.readFailed"), source: "settings-read", operationId: "settings-read" });
      else void notices.resolve("settings-read");
      ipcClient.updateStateGet().then(
        (s) => gen === generation.current && setUpdateState(s),
        (e: unknown) => notices.error(e, "update-state-read"),
      );
      ipcClient
        .getDnsSettings()
        .then(
          (d) =>
            gen === generation.current &&
            setDnsSummary({
              custom: d.mode === "custom",
              n: d.proxy_nameservers.length + d.direct_nameservers.length + d.bootstrap_nameservers.length,
            }),
          () => undefined,
        );
    });
  }, []);

  useEffect(() => {
    loadAll();
    return () => {
      generation.current += 1;
    };
  }, [loadAll]);

  useEffect(() => {
    const off = ipcClient.onUpdateState((s) => setUpdateState(s));
    return () => void off.then((f) => f());
  }, []);

  const ready = SECTION_KEYS[section].every((k) => loaded.has(k) && !failed.has(k));
  const sectionFailed = SECTION_KEYS[section].some((k) => failed.has(k));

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
        : el.querySelector<HTMLElement>("button:not(:disabled), input:not(:disabled), textarea:not(:disabled), select:not(:disabled), a");
      target?.focus({ preventScroll: true });
    });
  }, [ready, focusTarget]);

  /** One setting change: single flight per key, error-only feedback, everything reloaded after a failure. */
  async function change<T>(key: string, label: string, call: () => Promise<T>, local: (v: T) => void) {
    if (busyRef.current.has(key)) return;
    busyRef.current.add(key);
    setBusy(new Set(busyRef.current));
    try {
      const r = await notices.run(`setting-${key}`, label, call, undefined, {
        feedback: "error-only",
        titleKey: TITLE_KEYS[key] ?? `settings.${key}`,
      });
      if (r.ok) local(r.value);
      else loadAll();
    } finally {
      busyRef.current.delete(key);
      setBusy(new Set(busyRef.current));
    }
  }

  function applyPort() {
    if (portApplying || !engine) return;
    const port = parsePort(portText);
    if (port === null) {
      setPortInvalid(true);
      void notices.publish({ kind: "error", title: t("settings.port"), details: t("settings.invalidPort"), source: "setting-port", operationId: "setting-port" });
      return;
    }
    if (port === engine.mixed_port) {
      setPortOpen(false);
      return;
    }
    setPortApplying(true);
    void change("port", t("settings.port"), () => ipcClient.setMixedPort(port), () => {
      setEngine({ ...engine, mixed_port: port });
      portTyped.current = false;
      setPortOpen(false);
      requestAnimationFrame(() => editButton.current?.focus());
    }).finally(() => setPortApplying(false));
  }
  function discardPort() {
    setPortText(engine?.mixed_port != null ? String(engine.mixed_port) : "");
    portTyped.current = false;
    setPortInvalid(false);
    setPortOpen(false);
    requestAnimationFrame(() => editButton.current?.focus());
  }

  async function checkNow() {
    if (checking) return;
    setChecking(true);
    try {
      const found = await ipcClient.updateCheckNow();
      let state = await ipcClient.updateStateGet();
      if (!state && found) state = { version: found, notes: null, downloaded: false, progress: null };
      setUpdateState(state);
      setChecked(true);
      void notices.resolve("update-check");
    } catch (error) {
      const text = typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
      void notices.publish({
        kind: "error",
        title: t("settings.updateFailed"),
        details: text === "UPDATE_CHECK_TIMEOUT" ? t("settings.updateTimeout") : text,
        source: "update-check",
        operationId: "update-check",
      });
    } finally {
      setChecking(false);
    }
  }

  const switchRow = (key: string, labelKey: string, hintKey: string, value: boolean, call: (v: boolean) => Promise<unknown>, set: (v: boolean) => void) => (
    <SettingRow label={t(labelKey)} hint={t(hintKey)}>
      <Switch checked={value} onChange={(v) => void change(key, t(labelKey), () => call(v), () => set(v))} />
    </SettingRow>
  );

  /** The WireGuard switch: one change at a time, its error left to the notice the command publishes. */
  async function setWireguardCoexist(enabled: boolean) {
    const key = "linux-wireguard-coexist";
    if (busyRef.current.has(key)) return;
    busyRef.current.add(key);
    setBusy(new Set(busyRef.current));
    try {
      await ipcClient.setLinuxWireguardCoexist(enabled).catch(() => undefined);
      loadAll();
    } finally {
      busyRef.current.delete(key);
      setBusy(new Set(busyRef.current));
    }
  }

  const linux = isLinuxAgent(navigator.userAgent);
  const fieldsDisabled = !ready || busy.size > 0;
  const downloading = !!updateState && !updateState.downloaded && !!updateState.progress;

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
      <fieldset className="vl-settings-fields" disabled={fieldsDisabled}>
        {section === "network" && (
          <>
            <Group title={t("settings.coreSection")}>
              <EngineSetting
                configured={engine?.engine === "singbox" ? "singbox" : engine ? "mihomo" : undefined}
                coreState={coreStatus?.state}
                ready={ready}
                revision={loadRevision}
                runChange={change}
                reload={loadAll}
              />
              <SettingRow label={t("settings.version")} hint={engine?.engine === "singbox" ? "sing-box" : "mihomo"}>
                <span className="vl-selectable">
                  {binary ? (binary.source === "missing" ? t("settings.notInstalled") : (binary.version ?? t("settings.notInstalled"))) : "…"}
                </span>
              </SettingRow>
            </Group>
            <Group title={t("layout.connectionSettings")}>
              <SettingRow id="vl-port-setting" label={t("settings.port")} hint={t("settings.portHint")}>
                {portOpen ? (
                  <div className="vl-port-editor">
                    <TextInput
                      id="mixed-port"
                      inputMode="numeric"
                      autoFocus
                      aria-invalid={portInvalid || undefined}
                      aria-describedby="mixed-port-help"
                      value={portText}
                      onChange={(e) => {
                        portTyped.current = true;
                        setPortInvalid(false);
                        setPortText(e.target.value);
                      }}
                      onKeyDown={(e) => {
                        if (e.key === "Enter") applyPort();
                        if (e.key === "Escape") discardPort();
                      }}
                    />
                    <div className="vl-port-editor-actions">
                      <Button
                        variant="primary"
                        size="small"
                        disabled={portApplying || !engine || portText === String(engine.mixed_port ?? "")}
                        onClick={applyPort}
                      >
                        {t("settings.applyPort")}
                      </Button>
                      <Button size="small" onClick={discardPort}>
                        {t("settings.cancelPort")}
                      </Button>
                    </div>
                    <p id="mixed-port-help" className="vl-control-note">
                      {portInvalid ? t("settings.invalidPort") : portApplying ? t("settings.portApplying") : t("settings.portApplyHint")}
                    </p>
                  </div>
                ) : (
                  <div className="vl-port-readout">
                    <span className="vl-port-value">{engine?.mixed_port ?? "—"}</span>
                    <Button
                      ref={editButton}
                      size="small"
                      aria-label={`${t("settings.editPort")} ${t("settings.port")}`}
                      onClick={() => setPortOpen(true)}
                    >
                      {t("settings.editPort")}
                    </Button>
                  </div>
                )}
              </SettingRow>
              <div className="vl-lan-sharing">
                <SettingRow label={t("settings.lan")} hint={t("settings.lanHint")}>
                  <Switch
                    checked={!!engine?.allow_lan}
                    aria-controls={engine?.allow_lan && engine.mixed_port != null ? "vl-lan-access" : undefined}
                    onChange={(v) => void change("lan", t("settings.lan"), () => ipcClient.setAllowLan(v), () => loadAll())}
                  />
                </SettingRow>
                {engine?.allow_lan && engine.mixed_port != null && <LanPanel port={engine.mixed_port} />}
              </div>
              {capabilities?.system_proxy === true && (
              <SettingRow
                id="vl-proxy-bypass"
                label={t("settings.bypass.title")}
                hint={
                  engine?.proxy_bypass?.length
                    ? t("settings.bypass.summary", { n: engine.proxy_bypass.length })
                    : t("settings.bypass.hint")
                }
              >
                <Button size="small" disabled={engine === null} onClick={() => setBypassOpen(true)}>
                  {t("settings.configure")}
                </Button>
              </SettingRow>
              )}
              {linux && (
                <SettingRow id="vl-tun-state" label={t("settings.tunState")} hint={t("linux.tunHint")}>
                  <span className={tun?.ready ? "vl-tun-ready" : "vl-tun-missing"}>
                    {t(tun?.ready ? "linux.serviceReady" : "linux.serviceMissing")}
                  </span>
                </SettingRow>
              )}
              {linux && capabilities?.tun === true && (
                <SettingRow
                  id="vl-wireguard-coexist"
                  label={t("linux.wireguardCoexist")}
                  hint={t(tun?.enabled ? "linux.wireguardCoexistTurnOffTun" : "linux.wireguardCoexistHint")}
                >
                  <Switch
                    checked={!!engine?.linux_wireguard_coexist}
                    disabled={tun === null || tun.enabled}
                    onChange={(v) => void setWireguardCoexist(v)}
                  />
                </SettingRow>
              )}
              <SettingRow
                id="vl-dns-setting"
                label={t("dns.mode")}
                hint={dnsSummary?.custom ? t("dns.summaryCustom", { n: dnsSummary.n }) : t("dns.summaryInherit")}
              >
                <Button size="small" onClick={() => setDnsOpen(true)}>
                  {t("settings.configure")}
                </Button>
              </SettingRow>
            </Group>
          </>
        )}
        {section === "general" && (
          <>
            <Group title={t("settings.appearance")}>
              <SettingRow label={t("settings.theme")}>
                <Select
                  label={t("settings.theme")}
                  value={ui?.theme ?? null}
                  options={[
                    { value: "system", label: t("theme.system") },
                    { value: "light", label: t("theme.light") },
                    { value: "dark", label: t("theme.dark") },
                  ]}
                  onChange={(v) =>
                    isThemeChoice(v) && void change("theme", t("settings.theme"), () => ipcClient.setTheme(v), () => ui && setUi({ ...ui, theme: v }))
                  }
                />
              </SettingRow>
              <SettingRow label={t("settings.lang")}>
                <Select
                  label={t("settings.lang")}
                  value={ui?.lang ?? null}
                  options={[
                    { value: "zh", label: "简体中文" },
                    { value: "en", label: "English" },
                  ]}
                  onChange={(v) => void change("lang", t("settings.lang"), () => ipcClient.setLang(v), () => ui && setUi({ ...ui, lang: v }))}
                />
              </SettingRow>
            </Group>
            <Group title={t("settings.systemSection")}>
              {switchRow("lightweight", "settings.lightweight", "settings.lightweightHint", !!ui?.lightweight_close, (v) => ipcClient.setLightweightClose(v), (v) => ui && setUi({ ...ui, lightweight_close: v }))}
              {switchRow("deepLinkConfirm", "settings.deepLinkConfirm", "settings.deepLinkConfirmHint", ui?.deep_link_import_confirm ?? true, ipcClient.setDeepLinkImportConfirm, (v) => ui && setUi({ ...ui, deep_link_import_confirm: v }))}
              {switchRow("autostart", "settings.autostart", "settings.autostartHint", autostart, ipcClient.autostartSet, setAutostart)}
              {switchRow("activityReporting", "settings.activityReporting", "settings.activityReportingHint", activity, ipcClient.setActivityReporting, setActivity)}
            </Group>
          </>
        )}
        {section === "app" && (
          <>
            <Group title={t("settings.logsSection")}>
              {switchRow("logs", "settings.logsSave", "settings.logsSaveHint", !!logs?.save_enabled, ipcClient.setLogsSave, (v) => logs && setLogs({ ...logs, save_enabled: v }))}
              <SettingRow label={t("settings.logsRetention")} hint={t("settings.logsRetentionHint")}>
                <Select
                  label={t("settings.logsRetention")}
                  value={logs?.retention_days ?? null}
                  options={[1, 3, 5, 7, 15, 30].map((d) => ({ value: d, label: `${d} ${t("settings.logsDays")}` }))}
                  onChange={(v) =>
                    void change("retention", t("settings.logsRetention"), () => ipcClient.setLogsRetention(Number(v)), () => logs && setLogs({ ...logs, retention_days: Number(v) }))
                  }
                />
              </SettingRow>
              <SettingRow label={t("settings.logsOpen")} hint={t("settings.logsOpenHint")}>
                <Button size="small" onClick={() => ipcClient.openLogsDir().catch((e: unknown) => notices.error(e, "open-logs"))}>
                  {t("settings.logsOpenBtn")}
                </Button>
              </SettingRow>
            </Group>
            <Group title={t("layout.maintenance")}>
              <SettingRow label={t("settings.snapshot")} hint={t("settings.snapshotAuto")} />
              <SettingRow label={t("feedback.entry")} hint={t("feedback.entryHint")}>
                <Button size="small" onClick={() => ipcClient.openFeedbackPage().catch((e: unknown) => notices.error(e, "open-feedback"))}>
                  {t("feedback.entryBtn")}
                </Button>
              </SettingRow>
              <SettingRow label={t("settings.appVersion")} hint="Velmoran">
                <span className="vl-selectable vl-mono">{version ? `v${version}` : "…"}</span>
              </SettingRow>
              {switchRow("auto-check", "settings.autoCheck", "settings.autoCheckHint", !!updates?.auto_check, ipcClient.setUpdateAutoCheck, (v) => updates && setUpdates({ ...updates, auto_check: v }))}
              {switchRow("auto-download", "settings.autoDownload", "settings.autoDownloadHint", !!updates?.auto_download, ipcClient.setUpdateAutoDownload, (v) => updates && setUpdates({ ...updates, auto_download: v }))}
              <SettingRow id="vl-update-status" label={t("settings.updateNow")} hint={updateHint(t, updateState, checked) || undefined}>
                {(!updateState || checking) && (
                  <Button size="small" loading={checking} onClick={() => void checkNow()}>
                    {checking ? t("settings.updateChecking") : t("settings.checkUpdateBtn")}
                  </Button>
                )}
                {updateState && !updateState.downloaded && !checking && (
                  <Button
                    size="small"
                    variant="primary"
                    disabled={downloading}
                    onClick={() => ipcClient.updateStartDownload().catch((e: unknown) => notices.error(e, "update-download"))}
                  >
                    {t("settings.updateDownload")}
                  </Button>
                )}
                {updateState?.downloaded && !checking && (
                  <Button
                    size="small"
                    variant="primary"
                    onClick={() => void notices.run("update-install", t("settings.updateRestart"), () => ipcClient.updateInstall())}
                  >
                    {t("settings.updateRestart")}
                  </Button>
                )}
              </SettingRow>
            </Group>
          </>
        )}
      </fieldset>
      <Modal open={bypassOpen} width={520} title={t("settings.bypass.title")} onCancel={() => setBypassOpen(false)}>
        <ProxyBypassEditor saved={engine?.proxy_bypass ?? []} onSaved={loadAll} />
      </Modal>
      <DnsDialog open={dnsOpen} engine={engine?.engine} onClose={() => setDnsOpen(false)} onSaved={loadAll} />
    </PageFrame>
  );
}

import { appVersion, invoke, listen, type BridgeEvent, type UnlistenFn } from "./bridge";
import { parseIfString } from "./parse";

export { parseIfString };
/** Starts a native drag of the calling window (the web-view shell's own operation, main window only). */
export { startDragging } from "./bridge";

/** Routing modes in the order the UI offers them. */
export const routingModes = ["direct", "rule", "global"] as const;
export type RoutingMode = (typeof routingModes)[number];

export type CoreState = "Stopped" | "Starting" | "Running" | "Crashed";
export interface CoreStatus {
  state: CoreState;
  message?: string;
}
export type ThemeChoice = "system" | "light" | "dark";
export interface UiSettings {
  theme: ThemeChoice;
  lang: string;
  lightweight_close: boolean;
  deep_link_import_confirm: boolean;
}
export type EngineKind = "mihomo" | "singbox";
export interface EngineConfig {
  engine: EngineKind;
  mixed_port?: number | null;
  allow_lan?: boolean;
  flag_emoji?: boolean;
  unified_delay?: boolean;
  linux_wireguard_coexist?: boolean;
  proxy_bypass?: string[];
  core_installed?: boolean;
}
export interface CoreBinaryInfo {
  path: string;
  source: "builtin" | "data" | "missing";
  version: string | null;
}
/** Whether the application's own system proxy is on, and on which port (0 while off). */
export interface SysproxyStatus {
  enabled: boolean;
  port: number;
}
export interface ProfileSummary {
  id: string;
  name: string;
  [field: string]: unknown;
}
export interface PlatformCapabilities {
  system_proxy?: boolean;
  tun?: boolean;
  app_update?: boolean;
  [field: string]: unknown;
}

/** Files dragged over or dropped on the window, as the shell reports them. */
export type DragDropKind = "enter" | "over" | "leave" | "drop";
export interface DragDropEvent {
  kind: DragDropKind;
  /** The dropped files' paths (drop only). */
  paths: string[];
}
const DRAG_DROP_KINDS: readonly DragDropKind[] = ["enter", "over", "leave", "drop"];

/** Follows the window's drag-and-drop events ("drag-drop://enter", "over", "leave", "drop" {paths}). */
function onDragDrop(fn: (event: DragDropEvent) => void): Promise<UnlistenFn> {
  const registrations = DRAG_DROP_KINDS.map((kind) =>
    listen(`drag-drop://${kind}`, (e) => {
      const raw = (e.payload as { paths?: unknown } | null)?.paths;
      const paths = Array.isArray(raw) ? raw.filter((p): p is string => typeof p === "string") : [];
      fn({ kind, paths });
    }),
  );
  return Promise.all(registrations).then((releases) => async () => {
    await Promise.all(releases.map((release) => release()));
  });
}

/** One member of a proxy group as the engine reports it. */
export interface ProxyNode {
  name: string;
  kind: string;
  alive: boolean;
  delay_ms: number | null;
}
export interface ProxyGroup {
  name: string;
  kind: string;
  now: string | null;
  fixed: string | null;
  nodes: ProxyNode[];
}
/** The engine state a delay test belongs to. */
export interface NodeDelayContext {
  revision: number;
  pid: number;
}
export interface ProxiesTestSnapshot {
  context: NodeDelayContext;
  groups: ProxyGroup[];
}
export interface DelayTestTask {
  id: string;
  budgetMs: number;
}
export type DelayClass = "ok" | "timeout" | "failed" | "controller" | "cancelled" | "skipped";
export interface NodeDelayResult {
  class: DelayClass;
  delayMs: number | null;
  reviewed: boolean;
  target: string;
  testedAtMs: number;
  sampleCount: number;
  detail: string;
}
export type SiteId = "youtube" | "x" | "google" | "github";
export interface SiteTestResult {
  id: string;
  status: "ok" | "restricted" | "http_error" | "error";
  http_status: number | null;
  latency_ms: number | null;
  error: string | null;
}
export interface CurrentOutbound {
  mode: string;
  node: string;
  delay_ms: number | null;
  chain: string[];
}

// The live feeds of the engine, as the native side forwards them.
/** `traffic://data`: bytes per second. */
export interface TrafficSample {
  up: number;
  down: number;
  [member: string]: unknown;
}
export interface ConnectionRow {
  chains: string;
  down: number;
  elapsed_ms: number | null;
  host: string;
  id: string;
  kind: string;
  network: string;
  process: string;
  process_path: string;
  rule: string;
  up: number;
}
/** `connections://data`: at most 1,000 rows; `truncated` holds the full count of a longer list. */
export interface ConnectionsPayload {
  download_total: number | null;
  memory: number | null;
  rows: ConnectionRow[];
  truncated?: number;
  upload_total: number | null;
}
/** One entry of `logs://data`. */
export interface LogEntry {
  sequence: number;
  type: string;
  payload: string;
}
/** `logs://status`. */
export interface LogStreamStatus {
  connected: boolean;
  generation: number;
}

/** Error thrown by `coreStart` when the native side refuses with its start-failure object. */
export interface CoreStartError extends Error {
  kind?: string;
  port?: number;
  [field: string]: unknown;
}

type Args = Record<string, unknown>;
const call = <T = unknown>(cmd: string, args?: Args): Promise<T> => invoke<T>(cmd, args);

type Handler<T> = (value: T) => void;
const onPayload =
  (event: string) =>
  <T = unknown>(fn: Handler<T>): Promise<UnlistenFn> =>
    listen(event, (e) => fn(e.payload as T));
const onParsed =
  (event: string) =>
  <T = unknown>(fn: Handler<T>): Promise<UnlistenFn> =>
    listen(event, (e) => fn(parseIfString(e.payload) as T));
const onEvent =
  (event: string) =>
  <T = unknown>(fn: Handler<BridgeEvent<T>>): Promise<UnlistenFn> =>
    listen<T>(event, fn);

/**
 * One member per native command the pages use, per native event they follow, and
 * the application version. Wrappers hand their parameters over under the command's
 * keys and return the invoke promise unchanged: no time-out, retry, cache or parsing.
 */
export const ipcClient = {
  customGroups: <T = unknown>() => call<T>("custom_groups_get"),
  previewCustomGroup: <T = unknown>(draft: unknown, sourceContext: string) =>
    call<T>("preview_custom_group", { draft, sourceContext }),
  setCustomGroups: <T = unknown>(expected: unknown[], groups: unknown[], sourceContext: string) =>
    call<T>("custom_groups_set", { expected, groups, sourceContext }),
  userRules: <T = unknown>() => call<T>("user_rules_get"),
  setUserRules: <T = unknown>(expected: unknown[], rules: unknown[]) => call<T>("user_rules_set", { expected, rules }),
  inspectProfileImport: <T = unknown>(content: string) => call<T>("inspect_profile_import", { content }),
  platformCapabilities: () => call<PlatformCapabilities>("platform_capabilities"),
  updateStateGet: <T = unknown>() => call<T>("update_state_get"),
  updateSettingsGet: <T = unknown>() => call<T>("update_settings_get"),
  setUpdateAutoCheck: (enabled: boolean) => call<null>("set_update_auto_check", { enabled }),
  setUpdateAutoDownload: (enabled: boolean) => call<null>("set_update_auto_download", { enabled }),
  updateCheckNow: () => call<string | null>("update_check_now"),
  updateStartDownload: () => call<null>("update_start_download"),
  updateInstall: () => call<null>("update_install"),
  coexistDetect: <T = unknown>() => call<T>("coexist_detect"),
  listProfiles: <T = ProfileSummary[]>() => call<T>("list_profiles"),
  activeProfileId: () => call<string | null>("active_profile_id"),
  importProfileUrl: <T = unknown>(url: string, name?: string | null) =>
    call<T>("import_profile_url", { url, name: name ?? null }),
  importProfileContent: <T = unknown>(name: string, content: string) =>
    call<T>("import_profile_content", { name, content }),
  importProfileFile: <T = unknown>(path: string) => call<T>("import_profile_file", { path }),
  updateProfile: <T = unknown>(id: string) => call<T>("update_profile", { id }),
  setProfileInterval: <T = unknown>(id: string, intervalMin: number) =>
    call<T>("set_profile_interval", { id, intervalMin }),
  renameProfile: <T = unknown>(id: string, name: string) => call<T>("rename_profile", { id, name }),
  listOverrides: <T = unknown>() => call<T>("list_overrides"),
  createOverride: <T = unknown>(name: string, kind: string) => call<T>("create_override", { name, kind }),
  updateOverride: <T = unknown>(id: string, content?: string | null, name?: string | null) =>
    call<T>("update_override", { id, content: content ?? null, name: name ?? null }),
  removeOverride: <T = unknown>(id: string) => call<T>("remove_override", { id }),
  toggleOverrideBinding: <T = unknown>(profileId: string, overrideId: string, enabled: boolean) =>
    call<T>("toggle_override_binding", { profileId, overrideId, enabled }),
  setOverrideEnabled: <T = unknown>(id: string, enabled: boolean) => call<T>("set_override_enabled", { id, enabled }),
  validateOverrides: <T = unknown>() => call<T>("validate_overrides"),
  applyOverrides: <T = unknown>() => call<T>("apply_overrides"),
  openFeedbackPage: () => call<null>("open_feedback_page"),
  setEngine: <T = unknown>(engine: string) => call<T>("set_engine", { engine }),
  enginePreflight: (engine: string) => call<null>("engine_preflight", { engine }),
  coreInstall: (engine?: string | null) => call<CoreBinaryInfo>("core_install", { engine }),
  coreBinaryInfoFor: (engine: string) => call<CoreBinaryInfo>("core_binary_info_for", { engine }),
  setActiveProfile: <T = unknown>(id: string) => call<T>("set_active_profile", { id }),
  removeProfile: <T = unknown>(id: string) => call<T>("remove_profile", { id }),
  coreStart,
  coreRestart: <T = unknown>() => call<T>("core_restart"),
  logsSettings: <T = unknown>() => call<T>("logs_settings"),
  setLogsSave: <T = unknown>(enabled: boolean) => call<T>("set_logs_save", { enabled }),
  setLogsRetention: <T = unknown>(days: number) => call<T>("set_logs_retention", { days }),
  openLogsDir: () => call<null>("open_logs_dir"),
  coreStop: <T = unknown>() => call<T>("core_stop"),
  exportConfigPackage: <T = unknown>() => call<T>("export_config_package"),
  previewConfigPackage: <T = unknown>() => call<T>("preview_config_package"),
  cancelConfigPackage: <T = unknown>(id: string) => call<T>("cancel_config_package", { id }),
  importConfigPackage: <T = unknown>(id: string) => call<T>("import_config_package", { id }),
  testSite: (id: string) => call<SiteTestResult>("test_site", { id }),
  coreStatus: () => call<CoreStatus>("core_status"),
  sysproxyStatus: () => call<SysproxyStatus>("sysproxy_status"),
  sysproxyFaultEvidence: <T = unknown>() => call<T>("sysproxy_fault_evidence"),
  sysproxyToggle: <T = unknown>() => call<T>("sysproxy_toggle"),
  setProxyBypass: <T = string[]>(entries: string[]) => call<T>("set_proxy_bypass", { entries }),
  coreMode: () => call<string>("core_mode"),
  setCoreMode: <T = unknown>(mode: string) => call<T>("set_core_mode", { mode }),
  getUiSettings: () => call<UiSettings>("get_ui_settings"),
  getEngineConfig: () => call<EngineConfig>("get_engine_config"),
  setTheme: (theme: string) => call<null>("set_theme", { theme }),
  setLang: (lang: string) => call<null>("set_lang", { lang }),
  setDeepLinkImportConfirm: (enabled: boolean) => call<null>("set_deep_link_import_confirm", { enabled }),
  setLightweightClose: (enabled: boolean) => call<null>("set_lightweight_close", { enabled }),
  getActivityReporting: () => call<boolean>("get_activity_reporting"),
  setActivityReporting: (enabled: boolean) => call<null>("set_activity_reporting", { enabled }),
  setMixedPort: <T = unknown>(port: number) => call<T>("set_mixed_port", { port }),
  tunStatus: <T = unknown>() => call<T>("tun_status"),
  setTun: <T = unknown>(enable: boolean) => call<T>("set_tun", { enable }),
  setLinuxWireguardCoexist: <T = unknown>(enabled: boolean) => call<T>("set_linux_wireguard_coexist", { enabled }),
  setAllowLan: <T = unknown>(enabled: boolean) => call<T>("set_allow_lan", { enabled }),
  lanAddresses: <T = unknown>() => call<T>("lan_addresses"),
  getDnsSettings: <T = unknown>() => call<T>("get_dns_settings"),
  setDnsSettings: <T = unknown>(settings: unknown) => call<T>("set_dns_settings", { settings }),
  autostartStatus: () => call<boolean>("autostart_status"),
  autostartSet: <T = unknown>(enable: boolean) => call<T>("autostart_set", { enable }),
  trafficHistory: <T = unknown>() => call<T>("traffic_history"),
  trafficStatsControl: <T = unknown>() => call<T>("traffic_stats_control"),
  setTrafficStatsPaused: <T = unknown>(paused: boolean) => call<T>("traffic_stats_set_paused", { paused }),
  clearTrafficStats: <T = unknown>() => call<T>("traffic_stats_clear"),
  trafficStats: <T = unknown>(days?: number | null) => call<T>("traffic_stats", { days }),
  proxiesSnapshot: () => call<ProxyGroup[]>("proxies_snapshot"),
  selectProxy: (group: string, name: string) => call<null>("select_proxy", { group, name }),
  resetProxySelection: (group: string) => call<null>("reset_proxy_selection", { group }),
  testGroupDelay: (group: string) => call<Record<string, number>>("test_group_delay", { group }),
  proxiesTestSnapshot: () => call<ProxiesTestSnapshot | null>("proxies_test_snapshot"),
  beginNodeDelayTest: (context: NodeDelayContext, nodeCount: number) =>
    call<DelayTestTask | null>("begin_node_delay_test", { context, nodeCount }),
  testNodeDelayStructured: (taskId: string, node: string) =>
    call<NodeDelayResult>("test_node_delay_structured", { taskId, node }),
  endNodeDelayTest: (taskId: string) => call<null>("end_node_delay_test", { taskId }),
  runDiagnosis: <T = unknown>(runId: string) => call<T>("run_diagnosis", { runId }),
  openDiagnosisGuide: <T = unknown>(url: string) => call<T>("open_diagnosis_guide", { url }),
  diagnosisEnableSysproxy: <T = unknown>() => call<T>("diagnosis_enable_sysproxy"),
  diagnosisDisableSysproxy: <T = unknown>() => call<T>("diagnosis_disable_sysproxy"),
  diagnoseDns: <T = unknown>(domain: string, recordType: string) => call<T>("diagnose_dns", { domain, recordType }),
  profileStatuses: <T = unknown>() => call<T>("profile_statuses"),
  configSnapshots: <T = unknown>() => call<T>("config_snapshots"),
  restoreConfigSnapshot: <T = unknown>(id: string) => call<T>("restore_config_snapshot", { id }),
  redactLogLines: <T = unknown>(lines: string[]) => call<T>("redact_log_lines", { lines }),
  exportLogLines: <T = unknown>(lines: string[]) => call<T>("export_log_lines", { lines }),
  currentOutbound: () => call<CurrentOutbound>("current_outbound"),
  closeConnection: <T = unknown>(id: string) => call<T>("close_connection", { id }),
  ruleSets: <T = unknown>() => call<T>("rule_sets_get"),
  saveRuleSet: <T = unknown>(draft: unknown) => call<T>("rule_set_save", { draft }),
  updateRuleSet: <T = unknown>(id: string) => call<T>("rule_set_update", { id }),
  changeRuleSet: <T = unknown>(id: string, action: string) => call<T>("rule_set_change", { id, action }),
  processRules: <T = unknown>() => call<T>("process_rules_get"),
  setProcessRule: <T = unknown>(id: string | undefined | null, process: string, target: string) =>
    call<T>("process_rule_set", { id: id ?? "", process, target }),
  removeProcessRule: <T = unknown>(id: string) => call<T>("process_rule_remove", { id }),
  subscribeTraffic: <T = unknown>(subscriber: string) => call<T>("subscribe_traffic", { subscriber }),
  unsubscribeTraffic: <T = unknown>(subscriber: string) => call<T>("unsubscribe_traffic", { subscriber }),
  subscribeConnections: <T = unknown>(subscriber: string, includeProcesses = false) =>
    call<T>("subscribe_connections", { subscriber, includeProcesses }),
  unsubscribeConnections: <T = unknown>(subscriber: string) => call<T>("unsubscribe_connections", { subscriber }),
  subscribeLogs: <T = unknown>(subscriber: string) => call<T>("subscribe_logs", { subscriber }),
  clearLogs: <T = unknown>() => call<T>("clear_logs"),
  unsubscribeLogs: <T = unknown>(subscriber: string) => call<T>("unsubscribe_logs", { subscriber }),

  appVersion: () => appVersion(),

  onUpdateState: onParsed("update://state"),
  onGoto: onParsed("ui://goto"),
  onEngineChanged: onPayload("engine://changed"),
  onProfileUpdated: onPayload("profile://updated"),
  onTunStatus: onPayload("tun://status"),
  onFaultEvidenceUpdated: onEvent("sysproxy://fault-updated"),
  onProxySelectionChanged: onEvent("proxy://selection-changed"),
  onDiagnosisProgress: onParsed("diagnosis://progress"),
  onRuleSetsUpdated: onEvent("rulesets://updated"),
  onCoreStatus: onPayload("core://status"),
  onProfileSwitched: onParsed("profile://switched"),
  onSysproxyStatus: onPayload("sysproxy://status"),
  onCoreMode: onPayload("core://mode"),
  onTraffic: (fn: Handler<TrafficSample>) => onParsed("traffic://data")<TrafficSample>(fn),
  onConnections: (fn: Handler<ConnectionsPayload>) => onParsed("connections://data")<ConnectionsPayload>(fn),
  onLogsStatus: (fn: Handler<LogStreamStatus>) => onParsed("logs://status")<LogStreamStatus>(fn),
  onLogs: (fn: Handler<LogEntry[]>) => onParsed("logs://data")<LogEntry[]>(fn),
  onTheme: onPayload("ui://theme"),
  onLang: onPayload("ui://lang"),
  onDragDrop,
};

/**
 * Starts the engine. Its failure is an object ({kind, message, port}); it is turned
 * into an Error carrying that message with the object's members copied onto it.
 */
async function coreStart(): Promise<unknown> {
  try {
    return await invoke("core_start");
  } catch (reason) {
    if (reason !== null && typeof reason === "object" && typeof (reason as { message?: unknown }).message === "string") {
      const error = new Error((reason as { message: string }).message) as CoreStartError;
      Object.assign(error, reason);
      throw error;
    }
    throw reason;
  }
}

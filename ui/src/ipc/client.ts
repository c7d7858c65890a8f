import { appVersion, invoke, listen, type UnlistenFn } from "./bridge";
import type { ArgList, CommandName, EventName, PayloadOf, ReplyOf } from "./commands";
import { parseIfString } from "./parse";
import type {
  CoreStartError,
  CustomGroup,
  DnsSettings,
  EngineKind,
  NodeDelayContext,
  OverrideKind,
  RoutingMode,
  RuleSetAction,
  RuleSetDraft,
  ThemeChoice,
  UserRule,
} from "./types";

export type * from "./types";
export { engineKinds, isEngineKind, isThemeChoice, routingModes, themeChoices } from "./types";

export { parseIfString };
/** Starts a native drag of the calling window (the web-view shell's own operation, main window only). */
export { startDragging } from "./bridge";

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

type Handler<T> = (value: T) => void;

export type { UnlistenFn };

/** Calls a native command with its declared arguments; resolves with its declared reply. */
export function call<K extends CommandName>(cmd: K, ...args: ArgList<K>): Promise<ReplyOf<K>> {
  return invoke(cmd, args[0]) as Promise<ReplyOf<K>>;
}

/** Follows a native event whose payload arrives as its JSON value. */
export const onPayload =
  <E extends EventName>(event: E) =>
  (fn: Handler<PayloadOf<E>>): Promise<UnlistenFn> =>
    listen(event, (e) => fn(e.payload as PayloadOf<E>));
/** Follows a native event whose payload may arrive as JSON text. */
const onParsed =
  <E extends EventName>(event: E) =>
  (fn: Handler<PayloadOf<E>>): Promise<UnlistenFn> =>
    listen(event, (e) => fn(parseIfString(e.payload) as PayloadOf<E>));

/**
 * One member per native command the pages use, per native event they follow, and
 * the application version. Wrappers hand their parameters over under the command's
 * keys and return the invoke promise unchanged: no time-out, retry, cache or parsing.
 */
export const ipcClient = {
  customGroups: () => call("custom_groups_get"),
  previewCustomGroup: (draft: CustomGroup, sourceContext: string) =>
    call("preview_custom_group", { draft, sourceContext }),
  setCustomGroups: (expected: CustomGroup[], groups: CustomGroup[], sourceContext: string) =>
    call("custom_groups_set", { expected, groups, sourceContext }),
  userRules: () => call("user_rules_get"),
  setUserRules: (expected: UserRule[], rules: UserRule[]) => call("user_rules_set", { expected, rules }),
  inspectProfileImport: (content: string) => call("inspect_profile_import", { content }),
  /** The import's own check of pasted text (null when it would be imported); the refusal as the error. */
  checkProfileImport: (content: string) => call("check_profile_import", { content }),
  platformCapabilities: () => call("platform_capabilities"),
  updateStateGet: () => call("update_state_get"),
  updateSettingsGet: () => call("update_settings_get"),
  setUpdateAutoCheck: (enabled: boolean) => call("set_update_auto_check", { enabled }),
  setUpdateAutoDownload: (enabled: boolean) => call("set_update_auto_download", { enabled }),
  updateCheckNow: () => call("update_check_now"),
  updateStartDownload: () => call("update_start_download"),
  updateInstall: () => call("update_install"),
  coexistDetect: () => call("coexist_detect"),
  listProfiles: () => call("list_profiles"),
  activeProfileId: () => call("active_profile_id"),
  importProfileUrl: (url: string, name?: string | null) => call("import_profile_url", { url, name: name ?? null }),
  importProfileContent: (name: string, content: string) => call("import_profile_content", { name, content }),
  importProfileFile: (path: string) => call("import_profile_file", { path }),
  updateProfile: (id: string) => call("update_profile", { id }),
  setProfileInterval: (id: string, intervalMin: number) => call("set_profile_interval", { id, intervalMin }),
  renameProfile: (id: string, name: string) => call("rename_profile", { id, name }),
  listOverrides: () => call("list_overrides"),
  createOverride: (name: string, kind: OverrideKind) => call("create_override", { name, kind }),
  updateOverride: (id: string, content?: string | null, name?: string | null) =>
    call("update_override", { id, content: content ?? null, name: name ?? null }),
  removeOverride: (id: string) => call("remove_override", { id }),
  toggleOverrideBinding: (profileId: string, overrideId: string, enabled: boolean) =>
    call("toggle_override_binding", { profileId, overrideId, enabled }),
  setOverrideEnabled: (id: string, enabled: boolean) => call("set_override_enabled", { id, enabled }),
  validateOverrides: () => call("validate_overrides"),
  applyOverrides: () => call("apply_overrides"),
  openFeedbackPage: () => call("open_feedback_page"),
  setEngine: (engine: EngineKind) => call("set_engine", { engine }),
  enginePreflight: (engine: EngineKind) => call("engine_preflight", { engine }),
  coreInstall: (engine?: EngineKind | null) => call("core_install", { engine: engine ?? undefined }),
  coreBinaryInfoFor: (engine: EngineKind) => call("core_binary_info_for", { engine }),
  setActiveProfile: (id: string) => call("set_active_profile", { id }),
  removeProfile: (id: string) => call("remove_profile", { id }),
  coreStart,
  coreRestart: () => call("core_restart"),
  logsSettings: () => call("logs_settings"),
  setLogsSave: (enabled: boolean) => call("set_logs_save", { enabled }),
  setLogsRetention: (days: number) => call("set_logs_retention", { days }),
  openLogsDir: () => call("open_logs_dir"),
  coreStop: () => call("core_stop"),
  exportConfigPackage: () => call("export_config_package"),
  previewConfigPackage: () => call("preview_config_package"),
  cancelConfigPackage: (id: string) => call("cancel_config_package", { id }),
  importConfigPackage: (id: string) => call("import_config_package", { id }),
  testSite: (id: string) => call("test_site", { id }),
  coreStatus: () => call("core_status"),
  sysproxyStatus: () => call("sysproxy_status"),
  sysproxyFaultEvidence: () => call("sysproxy_fault_evidence"),
  sysproxyToggle: () => call("sysproxy_toggle"),
  setProxyBypass: (entries: string[]) => call("set_proxy_bypass", { entries }),
  coreMode: () => call("core_mode"),
  setCoreMode: (mode: RoutingMode) => call("set_core_mode", { mode }),
  getUiSettings: () => call("get_ui_settings"),
  getEngineConfig: () => call("get_engine_config"),
  setTheme: (theme: ThemeChoice) => call("set_theme", { theme }),
  setLang: (lang: string) => call("set_lang", { lang }),
  setDeepLinkImportConfirm: (enabled: boolean) => call("set_deep_link_import_confirm", { enabled }),
  setLightweightClose: (enabled: boolean) => call("set_lightweight_close", { enabled }),
  getActivityReporting: () => call("get_activity_reporting"),
  setActivityReporting: (enabled: boolean) => call("set_activity_reporting", { enabled }),
  setMixedPort: (port: number) => call("set_mixed_port", { port }),
  tunStatus: () => call("tun_status"),
  setTun: (enable: boolean) => call("set_tun", { enable }),
  setLinuxWireguardCoexist: (enabled: boolean) => call("set_linux_wireguard_coexist", { enabled }),
  setAllowLan: (enabled: boolean) => call("set_allow_lan", { enabled }),
  lanAddresses: () => call("lan_addresses"),
  getDnsSettings: () => call("get_dns_settings"),
  setDnsSettings: (settings: DnsSettings) => call("set_dns_settings", { settings }),
  autostartStatus: () => call("autostart_status"),
  autostartSet: (enable: boolean) => call("autostart_set", { enable }),
  trafficHistory: () => call("traffic_history"),
  trafficStatsControl: () => call("traffic_stats_control"),
  setTrafficStatsPaused: (paused: boolean) => call("traffic_stats_set_paused", { paused }),
  clearTrafficStats: () => call("traffic_stats_clear"),
  trafficStats: (days?: number | null) => call("traffic_stats", { days: days ?? undefined }),
  proxiesSnapshot: () => call("proxies_snapshot"),
  selectProxy: (group: string, name: string) => call("select_proxy", { group, name }),
  resetProxySelection: (group: string) => call("reset_proxy_selection", { group }),
  testGroupDelay: (group: string) => call("test_group_delay", { group }),
  proxiesTestSnapshot: () => call("proxies_test_snapshot"),
  beginNodeDelayTest: (context: NodeDelayContext, nodeCount: number) =>
    call("begin_node_delay_test", { context, nodeCount }),
  testNodeDelayStructured: (taskId: string, node: string) => call("test_node_delay_structured", { taskId, node }),
  endNodeDelayTest: (taskId: string) => call("end_node_delay_test", { taskId }),
  runDiagnosis: (runId: string) => call("run_diagnosis", { runId }),
  openDiagnosisGuide: (url: string) => call("open_diagnosis_guide", { url }),
  diagnosisEnableSysproxy: () => call("diagnosis_enable_sysproxy"),
  diagnosisDisableSysproxy: () => call("diagnosis_disable_sysproxy"),
  diagnoseDns: (domain: string, recordType: string) => call("diagnose_dns", { domain, recordType }),
  profileStatuses: () => call("profile_statuses"),
  configSnapshots: () => call("config_snapshots"),
  restoreConfigSnapshot: (id: string) => call("restore_config_snapshot", { id }),
  redactLogLines: (lines: string[]) => call("redact_log_lines", { lines }),
  exportLogLines: (lines: string[]) => call("export_log_lines", { lines }),
  currentOutbound: () => call("current_outbound"),
  closeConnection: (id: string) => call("close_connection", { id }),
  ruleSets: () => call("rule_sets_get"),
  saveRuleSet: (draft: RuleSetDraft) => call("rule_set_save", { draft }),
  updateRuleSet: (id: string) => call("rule_set_update", { id }),
  changeRuleSet: (id: string, action: RuleSetAction) => call("rule_set_change", { id, action }),
  processRules: () => call("process_rules_get"),
  setProcessRule: (id: string | undefined | null, process: string, target: string) =>
    call("process_rule_set", { id: id ?? "", process, target }),
  removeProcessRule: (id: string) => call("process_rule_remove", { id }),
  subscribeTraffic: (subscriber: string) => call("subscribe_traffic", { subscriber }),
  unsubscribeTraffic: (subscriber: string) => call("unsubscribe_traffic", { subscriber }),
  subscribeConnections: (subscriber: string, includeProcesses = false) =>
    call("subscribe_connections", { subscriber, includeProcesses }),
  unsubscribeConnections: (subscriber: string) => call("unsubscribe_connections", { subscriber }),
  subscribeLogs: (subscriber: string) => call("subscribe_logs", { subscriber }),
  clearLogs: () => call("clear_logs"),
  unsubscribeLogs: (subscriber: string) => call("unsubscribe_logs", { subscriber }),

  appVersion: () => appVersion(),

  onUpdateState: onParsed("update://state"),
  onGoto: onParsed("ui://goto"),
  onEngineChanged: onPayload("engine://changed"),
  onProfileUpdated: onPayload("profile://updated"),
  onTunStatus: onPayload("tun://status"),
  onFaultEvidenceUpdated: onPayload("sysproxy://fault-updated"),
  onProxySelectionChanged: onPayload("proxy://selection-changed"),
  onDiagnosisProgress: onParsed("diagnosis://progress"),
  onRuleSetsUpdated: onPayload("rulesets://updated"),
  onCoreStatus: onPayload("core://status"),
  onProfileSwitched: onParsed("profile://switched"),
  onSysproxyStatus: onPayload("sysproxy://status"),
  onCoreMode: onPayload("core://mode"),
  onTraffic: onParsed("traffic://data"),
  onConnections: onParsed("connections://data"),
  onLogsStatus: onParsed("logs://status"),
  onLogs: onParsed("logs://data"),
  onTheme: onPayload("ui://theme"),
  onLang: onPayload("ui://lang"),
  onDragDrop,
};

/**
 * Starts the engine. Its failure is an object ({kind, message, port}); it is turned
 * into an Error carrying that message with the object's members copied onto it.
 */
async function coreStart(): Promise<ReplyOf<"core_start">> {
  try {
    return await call("core_start");
  } catch (reason) {
    if (
      reason !== null &&
      typeof reason === "object" &&
      typeof (reason as { message?: unknown }).message === "string"
    ) {
      const error = new Error((reason as { message: string }).message) as CoreStartError;
      Object.assign(error, reason);
      throw error;
    }
    throw reason;
  }
}

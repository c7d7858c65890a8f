// The shapes of the native commands' arguments and replies and of the native events' payloads:
// declared once here, read by the client and by every page.

/** Routing modes in the order the UI offers them. */
export const routingModes = ["direct", "rule", "global"] as const;
export type RoutingMode = (typeof routingModes)[number];

export type CoreState = "Stopped" | "Starting" | "Running" | "Crashed";
/** What the engine runs: the configuration it was given, without the controller secret. */
export interface RunningConfig {
  engine: EngineKind;
  /** The profile the configuration was rendered from; null when not known. */
  profile_id: string | null;
  /** The revision of that profile's text; null when not known. */
  profile_revision: string | null;
  mode: string;
  mixed_port: number;
  controller_port: number | null;
  tun: boolean;
}
export interface CoreStatus {
  state: CoreState;
  /** Why the engine stopped; only while Crashed. */
  message?: string;
  /** What the engine runs; null (or absent, in a status event) while it runs nothing. */
  running?: RunningConfig | null;
}
export const themeChoices = ["system", "light", "dark"] as const;
export type ThemeChoice = (typeof themeChoices)[number];
export const isThemeChoice = (value: string): value is ThemeChoice =>
  (themeChoices as readonly string[]).includes(value);
export interface UiSettings {
  theme: ThemeChoice;
  lang: string;
  lightweight_close: boolean;
  deep_link_import_confirm: boolean;
}
export const engineKinds = ["mihomo", "singbox"] as const;
export type EngineKind = (typeof engineKinds)[number];
export const isEngineKind = (value: string): value is EngineKind => (engineKinds as readonly string[]).includes(value);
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
export interface PlatformCapabilities {
  system_proxy?: boolean;
  tun?: boolean;
  app_update?: boolean;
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
/** What one group has chosen, as a selection answers it (its members are unchanged by a choice). */
export interface GroupSelection {
  name: string;
  kind: string;
  now: string | null;
  fixed: string | null;
}
/** The engine state a delay test belongs to. */
export interface NodeDelayContext {
  revision: number;
  pid: number;
}
/** A group as the native side sends it: its choice, and its members as indices into the node table. */
export interface ProxyGroupEntry extends GroupSelection {
  members: number[];
}
/**
 * The engine's groups with each node sent once: a large subscription lists every node in its own
 * groups and again in GLOBAL and in region and test groups, and the groups refer to the one entry.
 */
export interface ProxyGroupTable {
  nodes: ProxyNode[];
  groups: ProxyGroupEntry[];
}
export interface ProxiesTestSnapshot extends ProxyGroupTable {
  context: NodeDelayContext;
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
/**
 * `connections://data` as a whole table: at most 1,000 rows; `truncated` holds the full count of a
 * longer list; `at_ms` the native side's wall clock when the rows' ages were taken.
 */
export interface ConnectionsPayload {
  at_ms?: number;
  download_total: number | null;
  memory: number | null;
  rows: ConnectionRow[];
  truncated?: number;
  upload_total: number | null;
}
/**
 * `connections://data` after a reader's first table: what changed since the payload before it. A row
 * whose age alone moved is not in `changed`: its age moves on by the difference of the `at_ms`.
 */
export interface ConnectionsChange {
  at_ms: number;
  changed: ConnectionRow[];
  closed: string[];
  count: number;
  download_total: number | null;
  memory: number | null;
  truncated?: number;
  upload_total: number | null;
}
export type ConnectionsUpdate = ConnectionsPayload | ConnectionsChange;
/** One entry of `logs://data`. */
export interface LogEntry {
  sequence: number;
  type: string;
  payload: string;
}
/** The log stream as `subscribe_logs` and `clear_logs` answer it: the kept lines and the stream's state. */
export interface LogSnapshot {
  entries: LogEntry[];
  sequence: number;
  connected: boolean;
  generation: number;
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

/** The application's reply to `lan_addresses`: one entry per address of a network interface. */
export interface LanAddress {
  interface: string;
  address: string;
}
export interface TunStatus {
  enabled: boolean;
  ready: boolean;
  core_running: boolean;
}
export interface CoexistFinding {
  kind: string;
  detail: string;
}

// ---- profiles ----
export interface TrafficInfo {
  upload: number;
  download: number;
  total: number;
  expire?: number;
}
export interface Profile {
  id: string;
  name: string;
  kind: "remote" | "local";
  url?: string | null;
  traffic?: TrafficInfo | null;
  update_interval_min: number;
  override_ids: string[];
  last_updated?: number | null;
}
export interface NodeChanges {
  added: number;
  removed: number;
  changed: number;
}
export interface ProfileStatus {
  id: string;
  last_success: number | null;
  next_update: number | null;
  retry: boolean;
  failure: string | null;
  failure_at: number | null;
  using_previous: boolean;
  changes: NodeChanges | null;
}
export type InspectionStatus = "empty" | "invalid" | "remote" | "compatible" | "unsupported";
export interface ImportCapability {
  protocol: string;
  mihomo: string;
  singbox: string;
}
export interface ImportInspection {
  engine: EngineKind;
  tested_version: string;
  status: InspectionStatus;
  node_count: number;
  protocols: string[];
  capabilities: ImportCapability[];
}

// ---- overrides ----
export type OverrideKind = "script" | "merge";
export interface OverrideDef {
  id: string;
  name: string;
  kind: OverrideKind;
  enabled: boolean;
  content: string;
  last_error?: string;
}

// ---- configuration packages and snapshots ----
/** What an import of a previewed package would do. */
export interface PackageReport {
  added_profiles: number;
  replaced_profiles: number;
  added_overrides: number;
  replaced_overrides: number;
  selects_profile: boolean;
  added_process_rules?: number;
  replaced_process_rules?: number;
  added_rule_sets?: number;
  replaced_rule_sets?: number;
  policy_conflicts: number;
  same_name_items: number;
  unverified_targets: number;
  /** Names of the package's script overrides: code that runs once the import is confirmed. */
  script_overrides?: string[];
}
export interface PackagePreview {
  id: string;
  report: PackageReport;
}
export interface ConfigSnapshotEntry {
  id: string;
  at: number;
  profiles: number;
  overrides: number;
  active: string | null;
}

// ---- custom groups ----
export interface CustomGroup {
  id: string;
  profile_id: string;
  name: string;
  kind: "select" | "url-test";
  membership: "explicit" | "filter";
  members: string[];
  filter: string;
  url: string;
  interval: number;
  tolerance: number;
}
export interface GroupResolution {
  members: string[];
  missing: string[];
  error: string | null;
}
export interface CustomGroupsView {
  sources: [string, string][];
  groups: CustomGroup[];
  profile_id: string | null;
  profile_name: string | null;
  candidates: string[];
  context: string;
  error: string | null;
  resolutions: [string, GroupResolution][];
}

// ---- routing rules ----
export interface RuleSetView {
  id: string;
  name: string;
  url: string;
  behavior: "domain" | "ipcidr" | "classical";
  target: string;
  enabled: boolean;
  interval_secs: number;
  updated_at: number;
  last_error: string | null;
  count: number;
}
export interface RuleSetList {
  sets: RuleSetView[];
  targets: string[];
}
/** A rule set as the editor saves it: no id for a new one. */
export interface RuleSetDraft {
  id: string | null;
  name: string;
  url: string;
  behavior: RuleSetView["behavior"];
  target: string;
  interval_secs: number;
}
export type RuleSetAction = "enable" | "disable" | "up" | "down" | "remove";
export type UserRuleKind = "DOMAIN" | "DOMAIN_SUFFIX" | "IP_CIDR";
export interface UserRule {
  id: string;
  kind: UserRuleKind;
  value: string;
  target: string;
  enabled: boolean;
}
export interface UserRulesReply {
  overlaps: [number, number][];
  rules: UserRule[];
  targets: string[];
}
export interface ProcessRule {
  id: string;
  process: string;
  target: string;
}
export interface ProcessRulesReply {
  rules: ProcessRule[];
  targets: string[];
}

// ---- settings ----
export type DnsMode = "inherit" | "custom";
export interface DnsSettings {
  mode: DnsMode;
  proxy_nameservers: string[];
  direct_nameservers: string[];
  bootstrap_nameservers: string[];
}
export interface LogsSettings {
  save_enabled: boolean;
  retention_days: number;
}
export interface UpdateSwitches {
  auto_check: boolean;
  auto_download: boolean;
}
/** A release found by the update check; `progress` is [received, total] while it downloads. */
export interface UpdateState {
  version: string;
  notes: string | null;
  downloaded: boolean;
  progress: [number, number] | null;
}

// ---- statistics ----
export interface TrafficAmount {
  key: string;
  up: number;
  down: number;
}
export interface TrafficStatsReport {
  daily: TrafficAmount[];
  domains: TrafficAmount[];
  nodes: TrafficAmount[];
}
export interface TrafficStatsControl {
  paused: boolean;
  warning: string | null;
}
/** One second of the speed history: bytes per second. */
export interface SpeedSample {
  up: number;
  down: number;
}

// ---- diagnosis ----
export interface DiagnosisRow {
  id: string;
  ok: boolean;
  skipped: boolean;
  detail: string;
  fix: string | null;
}
export interface DiagnosisContext {
  os: string;
  os_version: string | null;
  engine: string;
  core_state: string;
  core_version: string | null;
  proxy: string;
  tun: string;
  mixed_port: number;
}
export interface DiagnosisReport {
  rows: DiagnosisRow[];
  context: DiagnosisContext;
}
/** `diagnosis://progress`: one check of a run has finished (or started, with no result yet). */
export interface DiagnosisProgress {
  run_id: string;
  id: string;
  result: DiagnosisRow | null;
}
export interface ProbeOutcome {
  class: string;
  httpStatus: number | null;
}
export interface ProbeEvidence {
  primary: ProbeOutcome;
  review: ProbeOutcome | null;
}
export interface FaultEvidence {
  mode: string;
  startedAtMs: number;
  resolvedAtMs: number | null;
  recovery: { atMs: number; proxyHttps: ProbeEvidence } | null;
  superseded: boolean;
  legacy: boolean;
  profileId: string | null;
  mixedPort: number;
  sysproxyObserved: string[];
  mixedPortOk: boolean;
  controller: ProbeOutcome;
  directPath: string;
  directCn: ProbeEvidence;
  directGlobal: ProbeEvidence;
  proxyHttps: ProbeEvidence;
}
export interface FaultRecords {
  latest: FaultEvidence;
  previous: FaultEvidence | null;
}
export interface DnsPathProbe {
  state: string;
  ms: number;
  rcode: number | null;
  answers: string[];
  ttl: number | null;
  note: string | null;
}
export interface DnsProbe {
  profile_id: string | null;
  config_revision: number | null;
  domain: string;
  record_type: string;
  at_ms: number;
  engine: string;
  core_running: boolean;
  core_pid: number | null;
  core_version: string | null;
  dns_mode: string;
  system: DnsPathProbe;
  kernel: DnsPathProbe;
  verdict: string;
  hosts_override: boolean;
  unknown_fields: string[];
}

// The notification centre's notices, as a caller hands them over and as the native side keeps them.
export type NoticeKind = "success" | "info" | "warning" | "error" | "progress";
export type NoticeAction =
  "settings" | "nodes" | "logs" | "retryDownload" | "diagnostics" | "continueSetup" | "profiles" | "retrySystemProxy";

/** What a caller sets of a notice; `publishNotice` fills the rest with the default record. */
export interface NoticeFields {
  kind: NoticeKind;
  id?: string;
  code?: string;
  title?: string;
  titleKey?: string;
  description?: string;
  details?: string;
  operationId?: string;
  dedupeKey?: string;
  source?: string;
  duration?: number | null;
  actions?: NoticeAction[];
  progress?: number | null;
  [field: string]: unknown;
}

/** A notice as the native side writes it in a snapshot. */
export interface Notice {
  id: string;
  kind: NoticeKind;
  code: string;
  title: string;
  titleKey: string;
  description: string;
  details: string;
  source: string;
  operationId: string;
  dedupeKey: string;
  duration: number | null;
  actions: NoticeAction[];
  progress: number | null;
  createdAt: number;
  updatedAt: number;
  readAt: number | null;
  resolvedAt: number | null;
  count: number;
  dismissed: boolean;
}

/** `notification_snapshot` and `app://notifications`: the active notices and the history. */
export interface NoticeSnapshot {
  revision: number;
  active: Notice[];
  history: Notice[];
  navigateTo: string | null;
}

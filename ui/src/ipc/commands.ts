// Every native command the pages call: its arguments (under the keys the native row reads) and
// its reply. The client's functions take and return these, so a changed reply is a compile error
// wherever a page reads it.
import type {
  CoexistFinding,
  ConnectionsUpdate,
  ConfigSnapshotEntry,
  CoreBinaryInfo,
  CoreStatus,
  CurrentOutbound,
  CustomGroup,
  CustomGroupsView,
  DelayTestTask,
  DiagnosisProgress,
  DiagnosisReport,
  DnsProbe,
  DnsSettings,
  EngineConfig,
  EngineKind,
  FaultRecords,
  GroupResolution,
  GroupSelection,
  ImportInspection,
  LanAddress,
  LogEntry,
  LogSnapshot,
  LogsSettings,
  LogStreamStatus,
  NoticeAction,
  NoticeFields,
  NoticeSnapshot,
  NodeDelayContext,
  NodeDelayResult,
  OverrideDef,
  OverrideKind,
  PackagePreview,
  PlatformCapabilities,
  ProcessRulesReply,
  Profile,
  ProfileStatus,
  ProxiesTestSnapshot,
  ProxyGroupTable,
  RoutingMode,
  RuleSetAction,
  RuleSetDraft,
  RuleSetList,
  SiteTestResult,
  SpeedSample,
  SysproxyStatus,
  ThemeChoice,
  TrafficSample,
  TrafficStatsControl,
  TrafficStatsReport,
  TunStatus,
  UiSettings,
  UpdateState,
  UpdateSwitches,
  UserRule,
  UserRulesReply,
} from "./types";

type None = Record<string, never>;
interface Command<A, R> {
  args: A;
  reply: R;
}

export interface Commands {
  // profiles
  list_profiles: Command<None, Profile[]>;
  active_profile_id: Command<None, string | null>;
  profile_statuses: Command<None, ProfileStatus[]>;
  import_profile_url: Command<{ url: string; name: string | null }, Profile>;
  import_profile_content: Command<{ name: string; content: string }, Profile>;
  import_profile_file: Command<{ path: string }, Profile>;
  inspect_profile_import: Command<{ content: string }, ImportInspection>;
  check_profile_import: Command<{ content: string }, null>;
  update_profile: Command<{ id: string }, Profile>;
  set_profile_interval: Command<{ id: string; intervalMin: number }, null>;
  rename_profile: Command<{ id: string; name: string }, null>;
  remove_profile: Command<{ id: string }, null>;
  set_active_profile: Command<{ id: string }, null>;
  // overrides
  list_overrides: Command<None, OverrideDef[]>;
  create_override: Command<{ name: string; kind: OverrideKind }, OverrideDef>;
  update_override: Command<{ id: string; content: string | null; name: string | null }, null>;
  remove_override: Command<{ id: string }, null>;
  toggle_override_binding: Command<{ profileId: string; overrideId: string; enabled: boolean }, null>;
  set_override_enabled: Command<{ id: string; enabled: boolean }, null>;
  validate_overrides: Command<None, null>;
  apply_overrides: Command<None, null>;
  // configuration packages and snapshots; `false` and `null`: the user closed the file chooser
  export_config_package: Command<None, boolean>;
  preview_config_package: Command<None, PackagePreview | null>;
  cancel_config_package: Command<{ id: string }, null>;
  import_config_package: Command<{ id: string }, null>;
  config_snapshots: Command<None, ConfigSnapshotEntry[]>;
  restore_config_snapshot: Command<{ id: string }, null>;
  // routing
  custom_groups_get: Command<None, CustomGroupsView>;
  preview_custom_group: Command<{ draft: CustomGroup; sourceContext: string }, GroupResolution>;
  custom_groups_set: Command<{ expected: CustomGroup[]; groups: CustomGroup[]; sourceContext: string }, null>;
  user_rules_get: Command<None, UserRulesReply>;
  user_rules_set: Command<{ expected: UserRule[]; rules: UserRule[] }, null>;
  process_rules_get: Command<None, ProcessRulesReply>;
  process_rule_set: Command<{ id: string; process: string; target: string }, null>;
  process_rule_remove: Command<{ id: string }, null>;
  rule_sets_get: Command<None, RuleSetList>;
  rule_set_save: Command<{ draft: RuleSetDraft }, null>;
  rule_set_update: Command<{ id: string }, null>;
  rule_set_change: Command<{ id: string; action: RuleSetAction }, null>;
  // engine
  core_status: Command<None, CoreStatus>;
  core_start: Command<None, null>;
  core_stop: Command<None, null>;
  core_restart: Command<None, null>;
  core_mode: Command<None, RoutingMode>;
  set_core_mode: Command<{ mode: RoutingMode }, null>;
  set_engine: Command<{ engine: EngineKind }, null>;
  engine_preflight: Command<{ engine: EngineKind }, null>;
  /** Without an engine: the configured one. */
  core_install: Command<{ engine?: EngineKind }, CoreBinaryInfo>;
  core_binary_info_for: Command<{ engine: EngineKind }, CoreBinaryInfo>;
  // nodes
  proxies_snapshot: Command<None, ProxyGroupTable>;
  /** The group's choice once changed; null when the change stands but the group could not be read back. */
  select_proxy: Command<{ group: string; name: string }, GroupSelection | null>;
  reset_proxy_selection: Command<{ group: string }, GroupSelection | null>;
  test_group_delay: Command<{ group: string }, Record<string, number>>;
  proxies_test_snapshot: Command<None, ProxiesTestSnapshot | null>;
  begin_node_delay_test: Command<{ context: NodeDelayContext; nodeCount: number }, DelayTestTask | null>;
  test_node_delay_structured: Command<{ taskId: string; node: string }, NodeDelayResult>;
  end_node_delay_test: Command<{ taskId: string }, null>;
  test_site: Command<{ id: string }, SiteTestResult>;
  current_outbound: Command<None, CurrentOutbound>;
  // live feeds
  subscribe_traffic: Command<{ subscriber: string }, null>;
  unsubscribe_traffic: Command<{ subscriber: string }, null>;
  subscribe_connections: Command<{ subscriber: string; includeProcesses: boolean }, null>;
  unsubscribe_connections: Command<{ subscriber: string }, null>;
  close_connection: Command<{ id: string }, null>;
  subscribe_logs: Command<{ subscriber: string }, LogSnapshot>;
  unsubscribe_logs: Command<{ subscriber: string }, null>;
  clear_logs: Command<None, LogSnapshot>;
  logs_settings: Command<None, LogsSettings>;
  set_logs_save: Command<{ enabled: boolean }, null>;
  set_logs_retention: Command<{ days: number }, null>;
  open_logs_dir: Command<None, null>;
  redact_log_lines: Command<{ lines: string[] }, string>;
  export_log_lines: Command<{ lines: string[] }, boolean>;
  // statistics
  traffic_history: Command<None, SpeedSample[]>;
  /** Without days: every kept day. */
  traffic_stats: Command<{ days?: number }, TrafficStatsReport>;
  traffic_stats_control: Command<None, TrafficStatsControl>;
  traffic_stats_set_paused: Command<{ paused: boolean }, null>;
  traffic_stats_clear: Command<None, null>;
  // system proxy, listeners, TUN
  sysproxy_status: Command<None, SysproxyStatus>;
  sysproxy_toggle: Command<None, null>;
  sysproxy_fault_evidence: Command<None, FaultRecords | null>;
  set_proxy_bypass: Command<{ entries: string[] }, string[]>;
  set_mixed_port: Command<{ port: number }, null>;
  set_allow_lan: Command<{ enabled: boolean }, null>;
  lan_addresses: Command<None, LanAddress[]>;
  tun_status: Command<None, TunStatus>;
  set_tun: Command<{ enable: boolean }, null>;
  set_linux_wireguard_coexist: Command<{ enabled: boolean }, null>;
  coexist_detect: Command<None, CoexistFinding[]>;
  platform_capabilities: Command<None, PlatformCapabilities>;
  // settings
  get_ui_settings: Command<None, UiSettings>;
  get_engine_config: Command<None, EngineConfig>;
  set_theme: Command<{ theme: ThemeChoice }, null>;
  set_lang: Command<{ lang: string }, null>;
  set_deep_link_import_confirm: Command<{ enabled: boolean }, null>;
  set_lightweight_close: Command<{ enabled: boolean }, null>;
  get_activity_reporting: Command<None, boolean>;
  set_activity_reporting: Command<{ enabled: boolean }, null>;
  get_dns_settings: Command<None, DnsSettings>;
  set_dns_settings: Command<{ settings: DnsSettings }, null>;
  autostart_status: Command<None, boolean>;
  autostart_set: Command<{ enable: boolean }, null>;
  open_feedback_page: Command<None, null>;
  // updates
  update_state_get: Command<None, UpdateState | null>;
  update_settings_get: Command<None, UpdateSwitches>;
  set_update_auto_check: Command<{ enabled: boolean }, null>;
  set_update_auto_download: Command<{ enabled: boolean }, null>;
  update_check_now: Command<None, string | null>;
  update_start_download: Command<None, null>;
  update_install: Command<None, null>;
  // diagnosis
  run_diagnosis: Command<{ runId: string }, DiagnosisReport>;
  open_diagnosis_guide: Command<{ url: string }, null>;
  diagnosis_enable_sysproxy: Command<None, null>;
  diagnosis_disable_sysproxy: Command<None, null>;
  diagnose_dns: Command<{ domain: string; recordType: string }, DnsProbe>;
  // notification centre
  /** Stores the notice; the id of the stored notice. */
  notification_publish: Command<{ notice: NoticeFields }, string>;
  /** Resolves the notices of `source`; only those with `code` when a code is given. */
  notification_resolve: Command<{ source: string; code?: string }, null>;
  notification_dismiss: Command<{ id: string }, null>;
  notification_snapshot: Command<None, NoticeSnapshot>;
  notification_pause: Command<{ id: string; paused: boolean }, null>;
  notification_resize: Command<{ height: number }, null>;
  notification_action: Command<{ action: NoticeAction; id: string }, null>;
  /** One notice, or every notice with `null`. */
  notification_mark_read: Command<{ id: string | null }, null>;
  /** How many completed notices were cleared. */
  notification_clear_completed: Command<None, number>;
  notification_restore_completed: Command<None, number>;
  notification_ack_navigation: Command<None, null>;
}

export type CommandName = keyof Commands;
export type ArgsOf<K extends CommandName> = Commands[K]["args"];
export type ReplyOf<K extends CommandName> = Commands[K]["reply"];
/** A command without arguments may be called without an argument object. */
export type ArgList<K extends CommandName> = ArgsOf<K> extends None ? [] : [args: ArgsOf<K>];

/** Every native event the pages follow, with its payload. */
export interface Events {
  "core://status": CoreStatus;
  "core://mode": RoutingMode;
  "engine://changed": EngineKind;
  "sysproxy://status": SysproxyStatus;
  "sysproxy://fault-updated": null;
  "tun://status": boolean;
  "profile://updated": string;
  "profile://switched": string;
  "proxy://selection-changed": null;
  "rulesets://updated": null;
  "diagnosis://progress": DiagnosisProgress;
  "update://state": UpdateState | null;
  "traffic://data": TrafficSample;
  "connections://data": ConnectionsUpdate;
  "logs://status": LogStreamStatus;
  "logs://data": LogEntry[];
  "ui://goto": string;
  "ui://theme": ThemeChoice;
  "ui://lang": string;
  "app://notifications": NoticeSnapshot;
}
export type EventName = keyof Events;
export type PayloadOf<E extends EventName> = Events[E];

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ipcClient, type CoreStartError } from "./client";
import { installFakeShell, type FakeShell } from "./testing";

// Command rows: wrapper, command, argument keys in parameter order.
const COMMANDS = `
customGroups custom_groups_get
previewCustomGroup preview_custom_group draft sourceContext
setCustomGroups custom_groups_set expected groups sourceContext
userRules user_rules_get
setUserRules user_rules_set expected rules
inspectProfileImport inspect_profile_import content
checkProfileImport check_profile_import content
platformCapabilities platform_capabilities
updateStateGet update_state_get
updateSettingsGet update_settings_get
setUpdateAutoCheck set_update_auto_check enabled
setUpdateAutoDownload set_update_auto_download enabled
updateCheckNow update_check_now
updateStartDownload update_start_download
updateInstall update_install
coexistDetect coexist_detect
listProfiles list_profiles
activeProfileId active_profile_id
importProfileUrl import_profile_url url name
importProfileContent import_profile_content name content
importProfileFile import_profile_file path
updateProfile update_profile id
setProfileInterval set_profile_interval id intervalMin
renameProfile rename_profile id name
listOverrides list_overrides
createOverride create_override name kind
updateOverride update_override id content name
removeOverride remove_override id
toggleOverrideBinding toggle_override_binding profileId overrideId enabled
setOverrideEnabled set_override_enabled id enabled
validateOverrides validate_overrides
applyOverrides apply_overrides
openFeedbackPage open_feedback_page
setEngine set_engine engine
enginePreflight engine_preflight engine
coreInstall core_install engine
coreBinaryInfoFor core_binary_info_for engine
setActiveProfile set_active_profile id
removeProfile remove_profile id
coreStart core_start
coreRestart core_restart
logsSettings logs_settings
setLogsSave set_logs_save enabled
setLogsRetention set_logs_retention days
openLogsDir open_logs_dir
coreStop core_stop
exportConfigPackage export_config_package
previewConfigPackage preview_config_package
cancelConfigPackage cancel_config_package id
importConfigPackage import_config_package id
testSite test_site id
coreStatus core_status
sysproxyStatus sysproxy_status
sysproxyFaultEvidence sysproxy_fault_evidence
sysproxyToggle sysproxy_toggle
setProxyBypass set_proxy_bypass entries
coreMode core_mode
setCoreMode set_core_mode mode
getUiSettings get_ui_settings
getEngineConfig get_engine_config
setTheme set_theme theme
setLang set_lang lang
setDeepLinkImportConfirm set_deep_link_import_confirm enabled
setLightweightClose set_lightweight_close enabled
getActivityReporting get_activity_reporting
setActivityReporting set_activity_reporting enabled
setMixedPort set_mixed_port port
tunStatus tun_status
setTun set_tun enable
setLinuxWireguardCoexist set_linux_wireguard_coexist enabled
setAllowLan set_allow_lan enabled
lanAddresses lan_addresses
getDnsSettings get_dns_settings
setDnsSettings set_dns_settings settings
autostartStatus autostart_status
autostartSet autostart_set enable
trafficHistory traffic_history
trafficStatsControl traffic_stats_control
setTrafficStatsPaused traffic_stats_set_paused paused
clearTrafficStats traffic_stats_clear
trafficStats traffic_stats days
proxiesSnapshot proxies_snapshot
selectProxy select_proxy group name
resetProxySelection reset_proxy_selection group
testGroupDelay test_group_delay group
proxiesTestSnapshot proxies_test_snapshot
beginNodeDelayTest begin_node_delay_test context nodeCount
testNodeDelayStructured test_node_delay_structured taskId node
endNodeDelayTest end_node_delay_test taskId
runDiagnosis run_diagnosis runId
openDiagnosisGuide open_diagnosis_guide url
diagnosisEnableSysproxy diagnosis_enable_sysproxy
diagnosisDisableSysproxy diagnosis_disable_sysproxy
diagnoseDns diagnose_dns domain recordType
profileStatuses profile_statuses
configSnapshots config_snapshots
restoreConfigSnapshot restore_config_snapshot id
redactLogLines redact_log_lines lines
exportLogLines export_log_lines lines
currentOutbound current_outbound
closeConnection close_connection id
ruleSets rule_sets_get
saveRuleSet rule_set_save draft
updateRuleSet rule_set_update id
changeRuleSet rule_set_change id action
processRules process_rules_get
setProcessRule process_rule_set id process target
removeProcessRule process_rule_remove id
subscribeTraffic subscribe_traffic subscriber
unsubscribeTraffic unsubscribe_traffic subscriber
subscribeConnections subscribe_connections subscriber includeProcesses
unsubscribeConnections unsubscribe_connections subscriber
subscribeLogs subscribe_logs subscriber
clearLogs clear_logs
unsubscribeLogs unsubscribe_logs subscriber`
  .trim()
  .split("\n")
  .map((line) => {
    const [member, command, ...keys] = line.split(" ");
    return { member: member!, command: command!, keys };
  });

const EVENTS = `onUpdateState onGoto onEngineChanged onProfileUpdated onTunStatus onFaultEvidenceUpdated
onProxySelectionChanged onDiagnosisProgress onRuleSetsUpdated onCoreStatus onProfileSwitched onSysproxyStatus
onCoreMode onTraffic onConnections onLogsStatus onLogs onTheme onLang onDragDrop`.split(/\s+/);

type AnyFn = (...args: unknown[]) => Promise<unknown>;
const member = (name: string) => (ipcClient as unknown as Record<string, AnyFn>)[name]!;

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell();
});
afterEach(() => shell.remove());

describe("ipcClient command wrappers", () => {
  it("has exactly the command wrappers, the event subscriptions and appVersion, in order", () => {
    expect(Object.keys(ipcClient)).toEqual([...COMMANDS.map((c) => c.member), "appVersion", ...EVENTS]);
  });

  it.each(COMMANDS)("$member invokes $command under its keys", async ({ member: name, command, keys }) => {
    shell.handle(command, () => "reply");
    const values = keys.map((k) => `value-of-${k}`);
    await expect(member(name)(...values)).resolves.toBe("reply");
    const expected = Object.fromEntries(keys.map((k) => [k, `value-of-${k}`]));
    expect(shell.calls).toEqual([{ cmd: command, args: expected }]);
  });

  it.each<[string, unknown[], string, Record<string, unknown>]>([
    ["importProfileUrl", ["https://x"], "import_profile_url", { url: "https://x", name: null }],
    ["updateOverride", ["o1", "a: 1"], "update_override", { id: "o1", content: "a: 1", name: null }],
    ["updateOverride", ["o1"], "update_override", { id: "o1", content: null, name: null }],
    ["setProcessRule", [undefined, "curl", "DIRECT"], "process_rule_set", { id: "", process: "curl", target: "DIRECT" }],
    ["subscribeConnections", ["conn-page"], "subscribe_connections", { subscriber: "conn-page", includeProcesses: false }],
    ["coreInstall", [], "core_install", {}],
    ["trafficStats", [], "traffic_stats", {}],
  ])("%s fills its defaults (%j)", async (name, args, command, payload) => {
    shell.handle(command, () => null);
    await member(name)(...args);
    expect(shell.calls).toEqual([{ cmd: command, args: payload }]);
  });

  it("reports the window's drag-and-drop events with the dropped paths, until released", async () => {
    const seen: unknown[] = [];
    const release = await ipcClient.onDragDrop((e) => seen.push(e));
    shell.emit("drag-drop://enter", { paths: [] });
    shell.emit("drag-drop://drop", { paths: ["/a.yaml", 7, "/b.conf"] });
    shell.emit("drag-drop://leave", null);
    await release();
    shell.emit("drag-drop://drop", { paths: ["/c.yaml"] });
    expect(seen).toEqual([
      { kind: "enter", paths: [] },
      { kind: "drop", paths: ["/a.yaml", "/b.conf"] },
      { kind: "leave", paths: [] },
    ]);
  });

  it("passes a command's error text through unchanged", async () => {
    shell.handle("set_lang", () => {
      throw "invalid lang: fr";
    });
    await expect(ipcClient.setLang("fr")).rejects.toBe("invalid lang: fr");
  });

  it("rejects when no native shell is present", async () => {
    shell.remove();
    await expect(ipcClient.coreStatus()).rejects.toBe("IPC bridge unavailable");
  });
});

describe("coreStart", () => {
  it("turns the start-failure object into an Error that keeps kind and port", async () => {
    shell.handle("core_start", () => {
      throw { kind: "startFailed", message: "port 7890 in use", port: 7890 };
    });
    const error = (await ipcClient.coreStart().catch((e: unknown) => e)) as CoreStartError;
    expect(error).toBeInstanceOf(Error);
    expect(error.message).toBe("port 7890 in use");
    expect(error.kind).toBe("startFailed");
    expect(error.port).toBe(7890);
  });

  it.each<[string, unknown]>([
    ["a text", "Core is starting"],
    ["an object without message", { kind: "other" }],
  ])("rethrows %s unchanged", async (_name, rejection) => {
    shell.handle("core_start", () => {
      throw rejection;
    });
    await expect(ipcClient.coreStart()).rejects.toEqual(rejection);
  });
});

describe("ipcClient event subscriptions", () => {
  const traffic = { up: 10, down: 20 };
  it.each<[string, string, unknown, unknown]>([
    ["onTraffic", "traffic://data", JSON.stringify(traffic), traffic],
    ["onTraffic", "traffic://data", traffic, traffic],
    ["onGoto", "ui://goto", "logs", "logs"],
    ["onProfileSwitched", "profile://switched", JSON.stringify("p1"), "p1"],
    ["onCoreStatus", "core://status", { state: "Running" }, { state: "Running" }],
    ["onTheme", "ui://theme", "dark", "dark"],
    // Payloads delivered as they arrive stay JSON text when sent as text.
    ["onTunStatus", "tun://status", '{"enabled":true}', '{"enabled":true}'],
    ["onFaultEvidenceUpdated", "sysproxy://fault-updated", null, null],
    ["onProxySelectionChanged", "proxy://selection-changed", null, null],
    ["onRuleSetsUpdated", "rulesets://updated", null, null],
  ])("%s on %s delivers %j as %j", async (name, event, sent, received) => {
    const handler = vi.fn();
    const unlisten = await (ipcClient as unknown as Record<string, (fn: unknown) => Promise<() => Promise<void>>>)[name]!(
      handler,
    );
    shell.emit(event, sent);
    expect(handler).toHaveBeenCalledTimes(1);
    expect(handler.mock.calls[0]![0]).toEqual(received);
    await unlisten();
    shell.emit(event, sent);
    expect(handler).toHaveBeenCalledTimes(1);
  });

  it("keeps other listeners when one of them throws", async () => {
    const spare = vi.fn();
    const un1 = await ipcClient.onLang(() => {
      throw new Error("boom");
    });
    const un2 = await ipcClient.onLang(spare);
    const reported = vi.fn();
    window.reportError = reported;
    shell.emit("ui://lang", "en");
    expect(spare).toHaveBeenCalledWith("en");
    expect(reported).toHaveBeenCalledWith(new Error("boom"));
    delete (window as { reportError?: unknown }).reportError;
    await un1();
    await un2();
  });
});

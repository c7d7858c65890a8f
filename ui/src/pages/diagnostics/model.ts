// The Diagnostics page's pure parts: the report texts, the probe layers of a fault record, the
// observed endpoints, the guide links and the DNS probe's copy text. English report texts are
// the same in both UI languages.
import type { Lookup } from "../../i18n";
import { CHECK_IDS } from "./checks";
export type {
  DiagnosisRow,
  DiagnosisContext,
  DiagnosisReport,
  ProbeOutcome,
  ProbeEvidence,
  FaultEvidence,
  FaultRecords,
  DnsPathProbe,
  DnsProbe,
} from "../../ipc/types";
import type {
  DiagnosisRow,
  DiagnosisReport,
  ProbeOutcome,
  ProbeEvidence,
  FaultEvidence,
  FaultRecords,
  DnsPathProbe,
  DnsProbe,
} from "../../ipc/types";

export type { CheckId } from "./checks";

export interface StoredResult extends DiagnosisReport {
  completedAt: number;
  revision: number;
}

export const STALE_MS = 60_000;
export const TOTAL_CHECKS = CHECK_IDS.length;

export function isStale(result: StoredResult, revision: number, now: number): boolean {
  return result.revision !== revision || now - result.completedAt >= STALE_MS;
}

/** The failed rows (not skipped) in check order; the first is the first blocker. */
export function failedRows(rows: readonly DiagnosisRow[]): DiagnosisRow[] {
  const order = (id: string) => {
    const i = (CHECK_IDS as readonly string[]).indexOf(id);
    return i < 0 ? CHECK_IDS.length : i;
  };
  return rows.filter((r) => !r.ok && !r.skipped).sort((a, b) => order(a.id) - order(b.id));
}

// ---- guide links ----

export const GUIDE_ORIGIN = "https://guide.velmoran.app";

export function guideAnchor(id: string): string {
  if (id === "core_running" || id === "controller") return "engines";
  if (id === "config_renders") return "quick-start";
  if (id === "listener") return "ports";
  if (id === "sysproxy" || id === "proxied_traffic") return "proxy-vs-tun";
  return "troubleshooting";
}

export function guideLink(id: string, language: string): string {
  const zh = !(language === "en" || language.startsWith("en-") || language.startsWith("en_"));
  return `${GUIDE_ORIGIN}${zh ? "/zh" : ""}/guide#${guideAnchor(id)}`;
}

// ---- fault records ----

const KNOWN_CLASSES = ["ok", "timeout", "connect", "tls", "dns", "http_status", "unknown"];

export function outcomeClass(o: ProbeOutcome | null | undefined): string {
  return o && KNOWN_CLASSES.includes(o.class) ? o.class : "unknown";
}

function statusSuffix(o: ProbeOutcome): string {
  const cls = outcomeClass(o);
  const status = o.httpStatus;
  if ((cls === "ok" || cls === "http_status") && Number.isInteger(status) && status! >= 100 && status! <= 599) {
    return ` ${status}`;
  }
  return "";
}

/** The outcome as the report writes it (the class itself). */
export function outcomeReportText(o: ProbeOutcome): string {
  return outcomeClass(o) + statusSuffix(o);
}

/** The outcome as the screen shows it (the class's label). */
export function outcomeScreenText(t: Lookup, o: ProbeOutcome): string {
  return t(`fault.class.${outcomeClass(o)}`) + statusSuffix(o);
}

export function evidencePassed(e: ProbeEvidence): boolean {
  // A pair passes when its primary or its independent check passed, as the fault record counts it.
  return outcomeClass(e.primary) === "ok" || (e.review !== null && outcomeClass(e.review) === "ok");
}

export interface ProbeLayer {
  key: string;
  passed: boolean;
}

export function probeLayers(r: FaultEvidence): ProbeLayer[] {
  return [
    { key: "mixedPort", passed: r.mixedPortOk },
    { key: "controller", passed: outcomeClass(r.controller) === "ok" },
    { key: "directCn", passed: evidencePassed(r.directCn) },
    { key: "directGlobal", passed: evidencePassed(r.directGlobal) },
    { key: "proxyHttps", passed: evidencePassed(r.proxyHttps) },
  ];
}

export type RecordState = "resolved" | "superseded" | "legacyResolved" | "reachable" | "ongoing";

export function recordState(r: FaultEvidence): RecordState {
  if (r.recovery) return "resolved";
  if (r.superseded) return "superseded";
  if (r.resolvedAtMs !== null && r.legacy) return "legacyResolved";
  if (r.resolvedAtMs !== null) return "reachable";
  return "ongoing";
}

export type Observed =
  | { kind: "none" }
  | { kind: "same"; endpoint: string; chips: { name: string; count: number }[]; total: number }
  | { kind: "list"; text: string };

export function observedEndpoints(entries: readonly string[]): Observed {
  if (entries.length === 0) return { kind: "none" };
  const parts = entries.map((e) => {
    const i = e.indexOf(" → ");
    return i < 0 ? null : { name: e.slice(0, i), endpoint: e.slice(i + 3) };
  });
  const first = parts[0];
  if (first && first.endpoint !== "" && parts.every((p) => p !== null && p.endpoint === first.endpoint)) {
    const chips: { name: string; count: number }[] = [];
    for (const p of parts) {
      const chip = chips.find((c) => c.name === p!.name);
      if (chip) chip.count += 1;
      else chips.push({ name: p!.name, count: 1 });
    }
    return { kind: "same", endpoint: first.endpoint, chips, total: entries.length };
  }
  return { kind: "list", text: entries.join("；") };
}

const REPORT_STATE: Record<RecordState, string> = {
  resolved: "recovered (verified)",
  superseded: "context changed; recovery unconfirmed",
  legacyResolved: "recovery recorded in legacy format",
  reachable: "reachable during initial observation",
  ongoing: "ongoing",
};

const iso = (ms: number) => new Date(ms).toISOString();

function evidenceLine(e: ProbeEvidence): string {
  return `primary=${outcomeReportText(e.primary)}` + (e.review ? `; review=${outcomeReportText(e.review)}` : "");
}

export function faultReport(r: FaultEvidence): string {
  const lines = [
    "System proxy fault evidence (explicit mixed-port HTTPS; node unknown)",
    `Started: ${iso(r.startedAtMs)}`,
    `State: ${REPORT_STATE[recordState(r)]}`,
    `Mixed port: ${r.mixedPort}; TCP=${r.mixedPortOk ? "ok" : "connect"}`,
    `Controller: ${outcomeReportText(r.controller)}`,
    "Direct baseline: bypassed explicit proxy; physical path unverified",
    `Direct CN: ${evidenceLine(r.directCn)}`,
    `Direct global: ${evidenceLine(r.directGlobal)}`,
    `Proxy HTTPS: ${evidenceLine(r.proxyHttps)}`,
  ];
  if (r.recovery) {
    lines.push(`Recovery: ${iso(r.recovery.atMs)}`, `Recovery probe: ${evidenceLine(r.recovery.proxyHttps)}`);
  }
  if (r.legacy && r.resolvedAtMs !== null && !r.recovery)
    lines.push(`Legacy recovery timestamp: ${iso(r.resolvedAtMs)}`);
  if (r.legacy) lines.push("Note: legacy fault-time proxy samples may have been overwritten");
  return lines.join("\n");
}

const SUMMARY_LABEL: Record<string, string> = {
  core_running: "Core process unavailable",
  controller: "Core controller did not respond",
  config_renders: "Active configuration could not be rendered",
  listener: "Local mixed port could not be reached",
  sysproxy: "Takeover settings or TUN could not be verified",
  proxied_traffic: "Explicit HTTP proxy connectivity check failed",
  dns_direct: "System DNS lookup failed",
};

export function diagnosisSummary(result: StoredResult, appVersion: string, historical: boolean): string {
  const c = result.context;
  const failed = failedRows(result.rows);
  const lines = [
    `Velmoran ${appVersion || "unknown"}`,
    `System: ${c.os ?? "unknown"} ${c.os_version ?? "unknown"}`,
    `Core: ${c.engine} ${c.core_version ?? "unknown"} (${c.core_state})`,
    `System proxy: ${c.proxy}`,
    `TUN: ${c.tun}`,
    `Mixed port: ${c.mixed_port}`,
    `Checked at: ${iso(result.completedAt)}`,
    `Result: ${historical ? "historical — check again" : failed.length > 0 ? "issues found" : "passed"}`,
    ...failed.map((r) => `- ${SUMMARY_LABEL[r.id] ?? "Unknown check"}`),
  ];
  return lines.join("\n");
}

export function reportText(
  t: Lookup,
  result: StoredResult | null,
  historical: boolean,
  appVersion: string,
  faults: FaultRecords | null,
): string {
  const blocks: string[] = [];
  if (result) blocks.push(diagnosisSummary(result, appVersion, historical));
  if (faults?.latest) blocks.push(faultReport(faults.latest));
  if (faults?.previous) blocks.push(`${t("fault.previous")}\n${faultReport(faults.previous)}`);
  return blocks.filter((b) => b !== "").join("\n\n");
}

// ---- the DNS probe ----

const PATH_STATES = ["ok", "no_record", "nxdomain", "servfail", "refused", "timeout", "error", "unavailable"];
const VERDICTS = ["both_ok", "system_only", "kernel_only", "both_fail", "kernel_unavailable"];

export const pathState = (s: string) => (PATH_STATES.includes(s) ? s : "error");
export const verdictOf = (v: string) => (VERDICTS.includes(v) ? v : "both_fail");

export function verdictTone(v: string): "ok" | "warn" | "bad" {
  const known = verdictOf(v);
  if (known === "both_ok") return "ok";
  if (known === "kernel_only" || known === "kernel_unavailable") return "warn";
  return "bad";
}

export function pathTone(s: string): "ok" | "na" | "bad" {
  const known = pathState(s);
  return known === "ok" ? "ok" : known === "unavailable" ? "na" : "bad";
}

function pathLine(p: DnsPathProbe): string {
  const parts = [pathState(p.state), `${p.ms}ms`];
  if (p.rcode !== null) parts.push(`rcode=${p.rcode}`);
  if (p.answers.length > 0) parts.push(`answers=${p.answers.join(",")}`);
  if (p.ttl !== null) parts.push(`ttl=${p.ttl}`);
  return parts.join(" ");
}

export function dnsReport(p: DnsProbe): string {
  const engine = [p.engine];
  if (p.core_version) engine.push(`v${p.core_version.replace(/^v/, "")}`);
  if (p.core_pid !== null) engine.push(`pid=${p.core_pid}`);
  const lines = [
    "DNS resolution check",
    `Domain: ${p.domain} ${p.record_type}`,
    `At: ${iso(p.at_ms)}`,
    `Engine: ${engine.join(" ")}`,
    `DNS mode: ${p.dns_mode}`,
    `Profile: ${p.profile_id ?? "unknown"}; revision=${p.config_revision ?? "unknown"}`,
    `System: ${pathLine(p.system)}`,
    `Kernel: ${pathLine(p.kernel)}`,
    `Verdict: ${p.verdict}`,
  ];
  if (p.hosts_override) lines.push("Hosts override: yes");
  lines.push(`Unknown fields: ${p.unknown_fields.join(", ")}`);
  return lines.join("\n");
}

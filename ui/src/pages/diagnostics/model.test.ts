import { describe, expect, it } from "vitest";
import { lookup, setLanguage } from "../../i18n";
import {
  diagnosisSummary,
  dnsReport,
  faultReport,
  guideLink,
  observedEndpoints,
  outcomeReportText,
  outcomeScreenText,
  probeLayers,
  recordState,
  type DnsProbe,
  type FaultEvidence,
  type StoredResult,
} from "./model";

const ok = { class: "ok", httpStatus: 204 };
const timeout = { class: "timeout", httpStatus: null };

function record(extra: Partial<FaultEvidence> = {}): FaultEvidence {
  return {
    mode: "sysproxy",
    startedAtMs: 0,
    resolvedAtMs: null,
    recovery: null,
    superseded: false,
    legacy: false,
    profileId: "p",
    mixedPort: 7890,
    sysproxyObserved: [],
    mixedPortOk: true,
    controller: { class: "ok", httpStatus: 200 },
    directPath: "unverified",
    directCn: { primary: ok, review: null },
    directGlobal: { primary: timeout, review: ok },
    proxyHttps: { primary: timeout, review: timeout },
    ...extra,
  };
}

describe("fault records", () => {
  it("count a layer passed when its primary or its independent check passed", () => {
    const layers = probeLayers(record());
    expect(layers.map((l) => [l.key, l.passed])).toEqual([
      ["mixedPort", true],
      ["controller", true],
      ["directCn", true],
      ["directGlobal", true],
      ["proxyHttps", false],
    ]);
  });

  it("name the state by the first rule that applies", () => {
    expect(recordState(record())).toBe("ongoing");
    expect(recordState(record({ resolvedAtMs: 5 }))).toBe("reachable");
    expect(recordState(record({ resolvedAtMs: 5, legacy: true }))).toBe("legacyResolved");
    expect(recordState(record({ superseded: true, resolvedAtMs: 5 }))).toBe("superseded");
    expect(
      recordState(record({ recovery: { atMs: 5, proxyHttps: { primary: ok, review: null } }, superseded: true })),
    ).toBe("resolved");
  });

  it("write statuses only for ok and http_status within 100 to 599", () => {
    setLanguage("en");
    expect(outcomeReportText({ class: "http_status", httpStatus: 503 })).toBe("http_status 503");
    expect(outcomeReportText({ class: "http_status", httpStatus: 42 })).toBe("http_status");
    expect(outcomeReportText({ class: "weird", httpStatus: 500 })).toBe("unknown");
    expect(outcomeScreenText(lookup, { class: "http_status", httpStatus: 503 })).toBe(
      `${lookup("fault.class.http_status")} 503`,
    );
  });

  it("fold observed endpoints that all point at one place", () => {
    expect(observedEndpoints([])).toEqual({ kind: "none" });
    expect(
      observedEndpoints(["Wi-Fi → 127.0.0.1:7890", "Ethernet → 127.0.0.1:7890", "Wi-Fi → 127.0.0.1:7890"]),
    ).toEqual({
      kind: "same",
      endpoint: "127.0.0.1:7890",
      total: 3,
      chips: [
        { name: "Wi-Fi", count: 2 },
        { name: "Ethernet", count: 1 },
      ],
    });
    expect(observedEndpoints(["Wi-Fi → a:1", "Ethernet → b:2"])).toEqual({
      kind: "list",
      text: "Wi-Fi → a:1；Ethernet → b:2",
    });
  });

  it("report a record line by line", () => {
    const text = faultReport(record({ legacy: true, resolvedAtMs: 1000 }));
    expect(text.split("\n")).toEqual([
      "System proxy fault evidence (explicit mixed-port HTTPS; node unknown)",
      "Started: 1970-01-01T00:00:00.000Z",
      "State: recovery recorded in legacy format",
      "Mixed port: 7890; TCP=ok",
      "Controller: ok 200",
      "Direct baseline: bypassed explicit proxy; physical path unverified",
      "Direct CN: primary=ok 204",
      "Direct global: primary=timeout; review=ok 204",
      "Proxy HTTPS: primary=timeout; review=timeout",
      "Legacy recovery timestamp: 1970-01-01T00:00:01.000Z",
      "Note: legacy fault-time proxy samples may have been overwritten",
    ]);
  });
});

describe("diagnosis summary", () => {
  const result: StoredResult = {
    rows: [
      { id: "dns_direct", ok: false, skipped: false, detail: "x", fix: null },
      { id: "listener", ok: false, skipped: false, detail: "y", fix: "restart_core" },
      { id: "controller", ok: false, skipped: true, detail: "z", fix: null },
    ],
    context: {
      os: "macos",
      os_version: null,
      engine: "mihomo",
      core_state: "running",
      core_version: "1.19.0",
      proxy: "off",
      tun: "off",
      mixed_port: 7890,
    },
    completedAt: 0,
    revision: 1,
  };
  it("lists the failed rows in check order", () => {
    expect(diagnosisSummary(result, "", false).split("\n")).toEqual([
      "Velmoran unknown",
      "System: macos unknown",
      "Core: mihomo 1.19.0 (running)",
      "System proxy: off",
      "TUN: off",
      "Mixed port: 7890",
      "Checked at: 1970-01-01T00:00:00.000Z",
      "Result: issues found",
      "- Local mixed port could not be reached",
      "- System DNS lookup failed",
    ]);
    expect(diagnosisSummary(result, "1.0", true)).toContain("Result: historical — check again");
  });

  it("links each check to its guide chapter in the UI language", () => {
    expect(guideLink("listener", "en")).toBe("https://guide.velmoran.app/guide#ports");
    expect(guideLink("controller", "zh")).toBe("https://guide.velmoran.app/zh/guide#engines");
    expect(guideLink("dns_direct", "en-US")).toBe("https://guide.velmoran.app/guide#troubleshooting");
  });
});

describe("DNS report", () => {
  it("writes the copy text without a missing version or pid", () => {
    const probe: DnsProbe = {
      profile_id: null,
      config_revision: 3,
      domain: "example.com",
      record_type: "A",
      at_ms: 0,
      engine: "mihomo",
      core_running: false,
      core_pid: null,
      core_version: null,
      dns_mode: "inherit",
      system: { state: "ok", ms: 12, rcode: null, answers: ["192.0.2.1", "192.0.2.2"], ttl: null, note: null },
      kernel: { state: "strange", ms: 0, rcode: 0, answers: [], ttl: 60, note: "n" },
      verdict: "kernel_unavailable",
      hosts_override: true,
      unknown_fields: ["upstream", "cache", "kernel_time"],
    };
    expect(dnsReport(probe).split("\n")).toEqual([
      "DNS resolution check",
      "Domain: example.com A",
      "At: 1970-01-01T00:00:00.000Z",
      "Engine: mihomo",
      "DNS mode: inherit",
      "Profile: unknown; revision=3",
      "System: ok 12ms answers=192.0.2.1,192.0.2.2",
      "Kernel: error 0ms rcode=0 ttl=60",
      "Verdict: kernel_unavailable",
      "Hosts override: yes",
      "Unknown fields: upstream, cache, kernel_time",
    ]);
    expect(dnsReport({ ...probe, core_version: "v1.2", core_pid: 9 })).toContain("Engine: mihomo v1.2 pid=9");
  });
});

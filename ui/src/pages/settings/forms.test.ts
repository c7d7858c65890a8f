import { describe, expect, it } from "vitest";
import { checkUpstream, parsePort, readUpstreams, updateHint, validateDnsForm, type DnsForm } from "./forms";
import { updateEntryView } from "./UpdateEntry";

describe("DNS form", () => {
  const custom = (proxy: string[], direct: string[], bootstrap: string[] = []): DnsForm => ({
    mode: "custom",
    proxy_nameservers: proxy,
    direct_nameservers: direct,
    bootstrap_nameservers: bootstrap,
  });
  it.each([
    ["", "dns.err.empty"],
    ["quic://1.1.1.1", "dns.err.scheme"],
    ["https://a b", "dns.err.chars"],
    ["https://user@dns.example", "dns.err.chars"],
    ["https://dns.example/q?x=1", "dns.err.chars"],
    ["1.1.1.1:0", "dns.err.port"],
    ["1.1.1.1:70000", "dns.err.port"],
    ["tls://[::1", "dns.err.url"],
    ["tls://[not-v6]", "dns.err.url"],
    ["tls://:53", "dns.err.host"],
    ["1.1.1.1/dns-query", "dns.err.path"],
  ])("refuses the upstream %j", (text, key) => {
    expect(checkUpstream(text)).toEqual({ key });
  });
  it("reads a bare server as UDP and takes HTTPS paths and bracketed IPv6", () => {
    expect(checkUpstream("223.5.5.5")).toMatchObject({ scheme: "udp", host: "223.5.5.5" });
    expect(checkUpstream("https://dns.example/dns-query")).toMatchObject({ scheme: "https" });
    expect(checkUpstream("tls://[2001:db8::1]:853")).toMatchObject({ host: "2001:db8::1", bracketed: true });
  });
  it("splits inputs at line breaks and commas", () => {
    expect(readUpstreams(" a ,b，\n\nc ")).toEqual(["a", "b", "c"]);
  });
  it.each([
    ["inherit ignores everything", { ...custom(["bad bad"], []), mode: "inherit" } as DnsForm, "mihomo", null],
    ["no upstream", custom([], []), "mihomo", { key: "dns.err.needUpstream", field: "form" }],
    [
      "nine upstreams",
      custom(Array(9).fill("1.1.1.1"), ["1.1.1.1"]),
      "mihomo",
      { key: "dns.err.tooMany", field: "proxy" },
    ],
    [
      "mihomo proxy alone",
      custom(["https://1.1.1.1/dns-query"], []),
      "mihomo",
      { key: "dns.err.mihomoNeedDirect", field: "direct" },
    ],
    ["mihomo proxy and bootstrap", custom(["https://dns.example/q"], [], ["1.1.1.1"]), "mihomo", null],
    [
      "sing-box bootstrap",
      custom(["1.1.1.1"], ["1.1.1.1"], ["1.1.1.1"]),
      "singbox",
      { key: "dns.err.singboxNoBootstrap", field: "bootstrap" },
    ],
    [
      "sing-box two proxies",
      custom(["1.1.1.1", "8.8.8.8"], ["1.1.1.1"]),
      "singbox",
      { key: "dns.err.singboxCount", field: "form" },
    ],
    [
      "sing-box direct by name",
      custom(["1.1.1.1"], ["https://dns.example/q"]),
      "singbox",
      { key: "dns.err.singboxDirectIp", field: "direct" },
    ],
    [
      "sing-box direct with a leading zero",
      custom(["1.1.1.1"], ["01.1.1.1"]),
      "singbox",
      { key: "dns.err.singboxDirectIp", field: "direct" },
    ],
    ["sing-box good", custom(["https://dns.example/q"], ["tls://[2001:db8::1]"]), "singbox", null],
  ] as const)("%s", (_, form, engine, refusal) => {
    expect(validateDnsForm(form, engine)).toEqual(refusal);
  });
});

describe("settings page helpers", () => {
  it.each([
    [" 7890 ", 7890],
    ["1024", 1024],
    ["65535", 65535],
    ["80", null],
    ["65536", null],
    ["7890.5", null],
    ["0x1f90", null],
    ["", null],
  ])("port %j", (text, port) => {
    expect(parsePort(text)).toBe(port);
  });
  const t = (key: string, values?: Record<string, string | number>) =>
    values ? `${key}:${JSON.stringify(values)}` : key;
  it.each([
    [{ version: "1", notes: null, downloaded: true, progress: [1, 2] }, false, "settings.updateReady"],
    [{ version: "1", notes: null, downloaded: false, progress: [300, 200] }, false, "settings.updateProgress 100%"],
    [{ version: "1", notes: null, downloaded: false, progress: [1, 3] }, false, "settings.updateProgress 33%"],
    [{ version: "1", notes: null, downloaded: false, progress: [5, 0] }, false, "settings.updateProgress"],
    [{ version: "2.0.0", notes: null, downloaded: false, progress: null }, false, 'settings.newVersion:{"v":"2.0.0"}'],
    [null, true, "settings.upToDate"],
    [null, false, ""],
  ] as const)("update hint %#", (state, checked, hint) => {
    expect(updateHint(t, state as never, checked)).toBe(hint);
  });
});

describe("update entry", () => {
  it.each([
    [
      { version: "V2.3.0", notes: null, downloaded: false, progress: null },
      null,
      "home.updateAvailable",
      "home.updateGoBtn",
      "v2.3.0",
    ],
    [
      { version: "2.3.0", notes: null, downloaded: false, progress: [5, 0] },
      null,
      "home.updateDownloading",
      "home.updateViewProgress",
      "v2.3.0",
    ],
    [
      { version: "2.3.0", notes: null, downloaded: false, progress: [12, 10] },
      100,
      "home.updateDownloading",
      "home.updateViewProgress",
      "v2.3.0",
    ],
    [
      { version: "2.3.0", notes: null, downloaded: true, progress: [1, 10] },
      null,
      "home.updateReady",
      "home.updateInstall",
      "v2.3.0",
    ],
  ] as const)("%#", (state, percent, title, action, version) => {
    expect(updateEntryView(state as never)).toMatchObject({ percent, title, action, version });
  });
});

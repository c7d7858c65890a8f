// What the settings page and its dialogs read from their inputs and how they check it before
// anything is sent (the DNS upstreams, the mixed port), and the update row's hint.
import type { DnsSettings as DnsForm, UpdateState } from "../../ipc/types";

export type { DnsMode, DnsSettings as DnsForm } from "../../ipc/types";

export const DNS_MAX_PER_FIELD = 8;

export interface TextRefusal {
  key: string;
  values?: Record<string, string | number>;
}

export const sameList = (a: readonly string[], b: readonly string[]) =>
  a.length === b.length && a.every((v, i) => v === b[i]);

export type DnsField = "proxy" | "direct" | "bootstrap" | "form";
export interface DnsRefusal {
  key: string;
  field: DnsField;
}

/** The upstreams of one input: split at line breaks and commas, trimmed, empty pieces dropped. */
export function readUpstreams(text: string): string[] {
  return text
    .split(/[\r\n,，]/)
    .map((s) => s.trim())
    .filter((s) => s.length > 0);
}

function isIpv4(host: string): boolean {
  const parts = host.split(".");
  return parts.length === 4 && parts.every((p) => /^(0|[1-9][0-9]{0,2})$/.test(p) && Number(p) <= 255);
}

function isIpv6(literal: string): boolean {
  try {
    return new URL(`http://[${literal}]/`).hostname.length > 2;
  } catch {
    return false;
  }
}

interface Upstream {
  scheme: string;
  host: string;
  bracketed: boolean;
}

/** The upstream rule: the refusal key, or the parsed server. */
export function checkUpstream(raw: string): { key: string } | Upstream {
  const text = raw.trim();
  if (!text) return { key: "dns.err.empty" };
  const sep = text.indexOf("://");
  const scheme = sep >= 0 ? text.slice(0, sep).toLowerCase() : "udp";
  if (!["https", "tls", "udp"].includes(scheme)) return { key: "dns.err.scheme" };
  const rest = sep >= 0 ? text.slice(sep + 3) : text;
  if (text.length > 2048 || /\s/.test(text) || /[#?@]/.test(rest)) return { key: "dns.err.chars" };
  const slash = rest.indexOf("/");
  const authority = slash >= 0 ? rest.slice(0, slash) : rest;
  // Split host and port by hand first: an out-of-range port is its own refusal, not an
  // unreadable address.
  let host = authority;
  let port: string | null = null;
  let bracketed = false;
  if (authority.startsWith("[")) {
    const close = authority.indexOf("]");
    if (close < 0) return { key: "dns.err.url" };
    host = authority.slice(1, close);
    bracketed = true;
    const after = authority.slice(close + 1);
    if (after && !after.startsWith(":")) return { key: "dns.err.url" };
    if (after) port = after.slice(1);
  } else {
    const colon = authority.indexOf(":");
    if (colon >= 0) {
      host = authority.slice(0, colon);
      port = authority.slice(colon + 1);
    }
  }
  if (!host || (port !== null && port.includes(":"))) return { key: "dns.err.host" };
  try {
    new URL(`http://${bracketed ? `[${host}]` : host}/`);
  } catch {
    return { key: "dns.err.url" };
  }
  if (bracketed && !isIpv6(host)) return { key: "dns.err.host" };
  if (port !== null && !(/^[0-9]+$/.test(port) && Number(port) >= 1 && Number(port) <= 65535))
    return { key: "dns.err.port" };
  if (slash >= 0 && scheme !== "https") return { key: "dns.err.path" };
  return { scheme, host, bracketed };
}

/** The first refusal of a custom DNS form for the engine, or none. */
export function validateDnsForm(form: DnsForm, engine: "mihomo" | "singbox"): DnsRefusal | null {
  if (form.mode !== "custom") return null;
  const lists: [DnsField, string[]][] = [
    ["proxy", form.proxy_nameservers],
    ["direct", form.direct_nameservers],
    ["bootstrap", form.bootstrap_nameservers],
  ];
  if (form.proxy_nameservers.length === 0 && form.direct_nameservers.length === 0)
    return { key: "dns.err.needUpstream", field: "form" };
  for (const [field, list] of lists) {
    if (list.length > DNS_MAX_PER_FIELD) return { key: "dns.err.tooMany", field };
    for (const entry of list) {
      const r = checkUpstream(entry);
      if ("key" in r) return { key: r.key, field };
    }
  }
  if (engine === "mihomo") {
    if (
      form.proxy_nameservers.length > 0 &&
      form.direct_nameservers.length === 0 &&
      form.bootstrap_nameservers.length === 0
    )
      return { key: "dns.err.mihomoNeedDirect", field: "direct" };
    return null;
  }
  if (form.bootstrap_nameservers.length > 0) return { key: "dns.err.singboxNoBootstrap", field: "bootstrap" };
  if (form.proxy_nameservers.length !== 1 || form.direct_nameservers.length !== 1)
    return { key: "dns.err.singboxCount", field: "form" };
  const direct = checkUpstream(form.direct_nameservers[0] ?? "");
  if ("key" in direct) return { key: direct.key, field: "direct" };
  if (!(direct.bracketed ? isIpv6(direct.host) : isIpv4(direct.host)))
    return { key: "dns.err.singboxDirectIp", field: "direct" };
  return null;
}

export const dnsFormKey = (f: DnsForm) =>
  JSON.stringify([f.mode, f.proxy_nameservers, f.direct_nameservers, f.bootstrap_nameservers]);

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

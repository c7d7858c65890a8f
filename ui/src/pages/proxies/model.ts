// The Nodes page's rules that do not need a view: delays and their display, regions, kind
// labels, sorting and filtering, and the automatic group. The groups' table and the delay-test runs
// are the proxy-groups hook's (hooks/proxyGroups/).
import type { TestResult } from "../../hooks/proxyGroups/delayRuns";
import type { Lookup } from "../../i18n";
import type { ProxyGroup, ProxyNode } from "../../ipc/client";

/** Names that a subscription uses for its information lines, not for nodes. */
const SUBSCRIPTION_INFO = /剩余流量|套餐到期|到期时间|官网|重置/;

export function isSubscriptionInfo(name: string): boolean {
  return SUBSCRIPTION_INFO.test(name);
}

/** The delay shown for a node: 0 means timed out, null no value. */
export function displayedDelay(result: TestResult | undefined, snapshotDelay: number | null): number | null {
  if (!result) return snapshotDelay;
  if (result.class === "ok") return result.delayMs;
  if (result.class === "timeout") return 0;
  return result.previousMs;
}

export type DelayTone = "faint" | "ok" | "warn" | "bad";

export function delayTone(delay: number | null): DelayTone {
  if (delay === null) return "faint";
  if (delay === 0) return "bad";
  if (delay <= 200) return "ok";
  if (delay <= 500) return "warn";
  return "bad";
}

export function delayText(t: Lookup, delay: number | null): string {
  if (delay === null) return "—";
  if (delay === 0) return t("proxies.timeout");
  return `${delay} ms`;
}

/** Under "lowest latency first": measured, unreviewed, positive delays of usable nodes first. */
export function latencySortKey(result: TestResult | undefined, node: ProxyNode, displayed: number | null): number {
  const usable = result ? result.class === "ok" || node.alive : node.alive;
  if (result?.reviewed || displayed === null || displayed <= 0 || !usable) return Number.MAX_SAFE_INTEGER;
  return displayed;
}

// ---- regions ----

export const REGIONS = ["hk", "tw", "jp", "sg", "kr", "us", "mo", "eu"] as const;
export type Region = (typeof REGIONS)[number] | "other";

const flag = (code: string) => String.fromCodePoint(...Array.from(code).map((c) => 0x1f1e6 + c.charCodeAt(0) - 65));

interface RegionRow {
  key: Region;
  flags: string[];
  substrings: string[];
  words: string[];
}

const REGION_TABLE: RegionRow[] = [
  { key: "hk", flags: ["HK"], substrings: ["香港", "hong kong"], words: ["hk"] },
  { key: "tw", flags: ["TW"], substrings: ["台湾", "新北", "彰化"], words: ["tw"] },
  { key: "jp", flags: ["JP"], substrings: ["日本", "东京", "大阪"], words: ["jp"] },
  { key: "sg", flags: ["SG"], substrings: ["新加坡", "狮城"], words: ["sg"] },
  { key: "kr", flags: ["KR"], substrings: ["韩国", "首尔"], words: ["kr"] },
  { key: "us", flags: ["US"], substrings: ["美国", "洛杉矶", "圣何塞", "西雅图", "纽约"], words: ["us"] },
  { key: "mo", flags: ["MO"], substrings: ["澳门"], words: [] },
  {
    key: "eu",
    flags: ["GB", "FR", "DE", "IT", "NL", "RU", "ES", "PL", "SE", "CH", "AT", "BE", "UA", "CZ"],
    substrings: [
      "英国",
      "法国",
      "德国",
      "意大利",
      "荷兰",
      "俄罗斯",
      "西班牙",
      "波兰",
      "瑞典",
      "瑞士",
      "伦敦",
      "法兰克福",
    ],
    words: ["uk", "de", "fr", "nl"],
  },
].map((row) => ({ ...row, flags: row.flags.map(flag) }) as RegionRow);

const WORDS = new Map(
  REGION_TABLE.map((row) => [row.key, row.words.length ? new RegExp(`\\b(?:${row.words.join("|")})\\b`, "i") : null]),
);

const regionCache = new Map<string, Region>();

/** The first region row the name matches, else "other". */
export function regionOf(name: string): Region {
  const cached = regionCache.get(name);
  if (cached) return cached;
  const lower = name.toLowerCase();
  let found: Region = "other";
  for (const row of REGION_TABLE) {
    if (
      row.flags.some((f) => name.includes(f)) ||
      row.substrings.some((s) => lower.includes(s)) ||
      WORDS.get(row.key)?.test(name)
    ) {
      found = row.key;
      break;
    }
  }
  if (regionCache.size > 100_000) regionCache.clear();
  regionCache.set(name, found);
  return found;
}

export function regionLabel(t: Lookup, region: Region): string {
  return region === "other" ? t("proxies.regionOther") : t(`proxies.region.${region}`);
}

// ---- kinds ----

const GROUP_KINDS: Record<string, string> = {
  Selector: "layout.manual",
  URLTest: "layout.auto",
  Fallback: "layout.fallback",
  LoadBalance: "layout.balance",
  Direct: "layout.direct",
  Reject: "layout.reject",
};

const NODE_KINDS: Record<string, string> = {
  vless: "VLESS",
  vmess: "VMess",
  hysteria2: "Hysteria 2",
  hysteria: "Hysteria",
  shadowsocks: "Shadowsocks",
  trojan: "Trojan",
  tuic: "TUIC",
  http: "HTTP",
  socks5: "SOCKS5",
};

export function groupKindLabel(t: Lookup, kind: string): string {
  const key = GROUP_KINDS[kind];
  if (key) return t(key);
  return NODE_KINDS[kind.toLowerCase()] ?? kind;
}

// ---- groups ----

/** The workspace's automatic group: the group itself when it is URLTest, else its current member when that is one. */
export function automaticGroupOf(
  groups: readonly ProxyGroup[],
  selected: ProxyGroup | undefined,
): ProxyGroup | undefined {
  if (!selected) return undefined;
  if (selected.kind === "URLTest") return selected;
  if (selected.now === null) return undefined;
  const now = groups.find((g) => g.name === selected.now);
  return now?.kind === "URLTest" ? now : undefined;
}

/** The members of a group that are nodes (subscription information lines left out). */
export function listedNodes(members: readonly ProxyNode[]): ProxyNode[] {
  return members.filter((n) => !isSubscriptionInfo(n.name));
}

export type SortOrder = "default" | "latency";
export type Availability = "all" | "alive";

export interface NodeFilters {
  search: string;
  region: Region | "all";
  sort: SortOrder;
  availability: Availability;
}

export const NO_FILTERS: NodeFilters = { search: "", region: "all", sort: "default", availability: "all" };

/** The nodes a workspace shows, filtered and ordered. */
export function filterNodes(
  t: Lookup,
  nodes: readonly ProxyNode[],
  filters: NodeFilters,
  resultOf: (node: string) => TestResult | undefined,
): ProxyNode[] {
  const search = filters.search.trim().toLowerCase();
  const shown = nodes.filter((node) => {
    if (search && !`${node.name} ${groupKindLabel(t, node.kind)}`.toLowerCase().includes(search)) return false;
    if (filters.region !== "all" && regionOf(node.name) !== filters.region) return false;
    if (filters.availability === "alive") {
      const result = resultOf(node.name);
      const delay = displayedDelay(result, node.delay_ms);
      if (!(result?.class === "ok" || (node.alive && delay !== null && delay > 0))) return false;
    }
    return true;
  });
  if (filters.sort !== "latency") return shown;
  const keyed = shown.map((node, index) => {
    const result = resultOf(node.name);
    return { node, index, key: latencySortKey(result, node, displayedDelay(result, node.delay_ms)) };
  });
  keyed.sort((a, b) => a.key - b.key || a.index - b.index);
  return keyed.map((k) => k.node);
}

/** The regions present among the nodes, in table order with "other" last, and their counts. */
export function regionCounts(nodes: readonly ProxyNode[]): { region: Region; count: number }[] {
  const counts = new Map<Region, number>();
  for (const n of nodes) {
    const r = regionOf(n.name);
    counts.set(r, (counts.get(r) ?? 0) + 1);
  }
  return [...REGIONS, "other" as const]
    .filter((r) => counts.has(r))
    .map((region) => ({ region, count: counts.get(region)! }));
}

/** The key that ties site tests to the node choices shown: every group's name and current node. */
export function contextKey(groups: readonly ProxyGroup[]): string {
  return groups.map((g) => `${g.name}:${g.now ?? ""}`).join(";");
}

/** The text a card shows for a node's delay: under test, a result's state, or the displayed delay. */
export function cardDelayText(
  t: Lookup,
  result: TestResult | undefined,
  snapshotDelay: number | null,
  testing: boolean,
): string {
  if (testing) return t("proxies.testing");
  if (result?.class === "ok") {
    const text = delayText(t, result.delayMs);
    return result.reviewed ? `${text} · ${t("proxies.reviewed")}` : text;
  }
  if (result) return t(`proxies.testState.${result.class}`);
  return delayText(t, snapshotDelay);
}

/** The second line of a card's tooltip. */
export function cardDetail(
  t: Lookup,
  result: TestResult | undefined,
  cardText: string,
  formatTime: (ms: number) => string,
): string {
  if (result?.class === "ok") {
    return [
      delayText(t, result.delayMs),
      result.target,
      formatTime(result.testedAtMs),
      t("proxies.testSamples", { n: result.sampleCount }),
    ]
      .filter((part) => part !== "")
      .join(" · ");
  }
  if (result && result.previousMs !== null && result.previousMs > 0) {
    return `${cardText} · ${t("proxies.previousDelay", { ms: result.previousMs })}`;
  }
  return cardText;
}

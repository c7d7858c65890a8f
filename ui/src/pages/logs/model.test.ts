import { describe, expect, it } from "vitest";
import {
  ConnectionFolder,
  EXPORT_MAX_BYTES,
  LogCursor,
  ReadingHold,
  drawnLevel,
  exportSelection,
  filterEntries,
  mergeLogEntries,
  networkTone,
  normalizeLogLevel,
  parseLogLine,
  splitRuleText,
  splitSourceProcess,
  type LogEntry,
} from "./model";

const entry = (sequence: number, payload = `line ${sequence}`, type = "info"): LogEntry => ({
  sequence,
  type,
  payload,
});
const seqs = (entries: LogEntry[]) => entries.map((e) => e.sequence);

describe("merging and the cursor", () => {
  it("keeps one entry per sequence, the later content, in order, after the cursor, the last 2000", () => {
    const merged = mergeLogEntries([entry(3), entry(1), entry(2, "old"), entry(2, "new")], 1);
    expect(merged.map((e) => [e.sequence, e.payload])).toEqual([
      [2, "new"],
      [3, "line 3"],
    ]);
    const many = Array.from({ length: 2001 }, (_, i) => entry(i + 1));
    expect(seqs(mergeLogEntries(many))).toEqual(seqs(many.slice(1)));
  });

  it("shows a batch that beat the snapshot after the snapshot's entries, drops what the snapshot covers", () => {
    const cursor = new LogCursor();
    expect(cursor.accept([entry(4), entry(6), entry(7)])).toEqual([]);
    const shown = cursor.hydrate({
      entries: [entry(3), entry(4), entry(5), entry(6)],
      sequence: 6,
      connected: true,
      generation: 1,
    });
    expect(seqs(shown)).toEqual([3, 4, 5, 6, 7]);
    expect(cursor.cursor).toBe(7);
    // Live again: duplicates and old sequences are dropped.
    expect(seqs(cursor.accept([entry(7), entry(8), entry(8)]))).toEqual([8]);
  });

  it("buffers while a clear runs and hands the buffered entries back when it fails", () => {
    const cursor = new LogCursor();
    cursor.hydrate({ entries: [entry(1)], sequence: 1, connected: true, generation: 1 });
    cursor.pause();
    cursor.accept([entry(2)]);
    cursor.accept([entry(3), entry(2)]);
    expect(seqs(cursor.resume())).toEqual([2, 3]);
    expect(cursor.paused).toBe(false);
  });
});

describe("sing-box connection lines", () => {
  const batch = (...payloads: string[]) => payloads.map((p, i) => entry(100 + i, p));

  it("folds the inbound, router and outbound lines of one connection into one raw-drawn TUN entry", () => {
    const folder = new ConnectionFolder();
    const kept = folder.append(
      [],
      batch(
        "[3791228470 0ms] inbound/tun[tun-in]: inbound connection to api.example.com:443",
        "[3791228470 2ms] router: found process path: /Applications/Telegram.app/Contents/MacOS/Telegram, user: me",
        "[1 0ms] dns: exchanged example.com",
        "[3791228470 5ms] outbound/vless[🇭🇰 HK 01]: outbound connection to api.example.com:443",
      ),
      1000,
    );
    expect(kept.map((e) => e.payload)).toEqual([
      "[1 0ms] dns: exchanged example.com",
      "[TUN] (Telegram) --> api.example.com:443 match Match using 🇭🇰 HK 01",
    ]);
    expect(kept[1]!.type).toBe("info");
    expect(parseLogLine(kept[1]!.payload)).toBeNull();
    expect(folder.pendingCount).toBe(0);
  });

  it("writes TCP without an inbound line and is then read as a connection row", () => {
    const folder = new ConnectionFolder();
    const [line] = folder.append(
      [],
      batch(
        "[9 0ms] router: found process path: /usr/bin/curl",
        "[9 3ms] outbound/direct[direct]: outbound connection to 1.1.1.1:53",
      ),
      0,
    );
    expect(line!.payload).toBe("[TCP] (curl) --> 1.1.1.1:53 match Match using direct");
    expect(parseLogLine(line!.payload)).toEqual({
      network: "TCP",
      source: "",
      process: "curl",
      target: "1.1.1.1:53",
      rule: "Match",
      outbound: "direct",
    });
  });

  it("writes an inbound line alone with '?' at the first batch more than 3 s later", () => {
    const folder = new ConnectionFolder();
    let kept = folder.append(
      [],
      batch("[5 0ms] inbound/mixed[mixed-in]: inbound connection from 127.0.0.1:5000"),
      10_000,
    );
    kept = folder.append(kept, [], 13_000);
    expect(kept).toEqual([]);
    kept = folder.append(kept, batch("[5 9ms] inbound/mixed[mixed-in]: inbound connection to a.example:80"), 13_001);
    expect(kept.map((e) => e.payload)).toEqual(["[MIXED] 127.0.0.1:5000 --> a.example:80 match Match using ?"]);
    // A record with neither target nor outbound expires silently.
    const quiet = new ConnectionFolder();
    expect(quiet.append([], batch("[6 0ms] inbound/socks[socks-in]: inbound connection from 10.0.0.1:1"), 0)).toEqual(
      [],
    );
    expect(quiet.append([], [], 3001)).toEqual([]);
    expect(quiet.pendingCount).toBe(0);
  });

  it("keeps at most 400 pending records, dropping the oldest, and at most 2000 entries", () => {
    const folder = new ConnectionFolder();
    const lines = Array.from(
      { length: 401 },
      (_, i) => `[${i} 0ms] inbound/tun[tun-in]: inbound connection to h${i}:1`,
    );
    folder.append([], batch(...lines), 0);
    expect(folder.pendingCount).toBe(400);
    // The newest 400 remain: they expire with their own targets.
    const expired = folder.append([], [], 5000);
    expect(expired[0]!.payload).toBe("[TUN]  --> h1:1 match Match using ?");
    const full = folder.append(
      Array.from({ length: 2000 }, (_, i) => entry(i)),
      [entry(5000)],
      0,
    );
    expect(full).toHaveLength(2000);
    expect(full.at(-1)!.sequence).toBe(5000);
  });
});

describe("reading lines", () => {
  it("reads a UDP dial error with a rule detail, an address and a process as a warning row", () => {
    const parsed = parseLogLine(
      "[UDP] dial 🇯🇵 Tokyo (match GeoSite(google)) 192.168.1.5:5353(Google Chrome) --> dns.google:853 error: i/o timeout",
    );
    expect(parsed).toEqual({
      network: "UDP",
      outbound: "🇯🇵 Tokyo",
      rule: "GeoSite(google)",
      source: "192.168.1.5:5353",
      process: "Google Chrome",
      target: "dns.google:853",
      error: "i/o timeout",
    });
    expect(drawnLevel("info", parsed)).toBe("warning");
    expect(networkTone("info", parsed!)).toBe("warning");
    expect(networkTone("error", parsed!)).toBe("error");
    expect(splitRuleText(parsed!.rule)).toEqual({ type: "GeoSite", detail: "google" });
  });

  it.each([
    [
      "[TCP] 127.0.0.1:5000(Safari) --> a.example:443 match DomainSuffix(example) using Proxy",
      { process: "Safari", rule: "DomainSuffix(example)" },
    ],
    ["[UDP]   10.0.0.2:1 --> b:53 match Match using DIRECT", { source: "10.0.0.2:1", outbound: "DIRECT" }],
    [
      "[TCP] dial DIRECT (match RuleSet/cn) [::1]:80 --> c:443 error: refused",
      { source: "[::1]:80", rule: "RuleSet/cn" },
    ],
    ["[TCP] dial Proxy (match Match) lan host(curl) --> d:1 error: x", { source: "lan host", process: "curl" }],
    ["[TCP] dial DIRECT 10.0.0.3:9 --> e:1 error: reset", { outbound: "DIRECT 10.0.0.3:9", rule: "" }],
  ])("reads %j", (line, fields) => {
    expect(parseLogLine(line)).toMatchObject(fields);
  });

  it.each([
    "[TUN] (app) --> a:1 match Match using x",
    "[tcp] a --> b match c using d",
    "[TCP] a --> b match c",
    "[TCP] a -> b match c using d",
    "[TCP] dial Proxy (match Match 10.0.0.1:1 --> d:1 error: x",
    "[TCP] dial Proxy --> d:1 error: x",
    "[TCP] dial Proxy (match Match) 1.2.3.4:5 --> d:1 failed",
    "plain text <b>bold</b>",
  ])("draws %j raw", (line) => {
    expect(parseLogLine(line)).toBeNull();
  });

  it.each([
    ["DomainSuffix(example.com)", "DomainSuffix", "example.com"],
    ["RuleSet/proxy-list", "RuleSet", "proxy-list"],
    ["IP-CIDR6(::/0)", "IP-CIDR6", "::/0"],
    ["Match", "Match", ""],
    ["1bad(x)", "1bad(x)", ""],
    ["", "—", ""],
  ])("splits the rule %j", (rule, type, detail) => {
    expect(splitRuleText(rule)).toEqual({ type, detail });
  });

  it("splits source and process only at a closing parenthesized part", () => {
    expect(splitSourceProcess("1.2.3.4:5(curl)")).toEqual({ source: "1.2.3.4:5", process: "curl" });
    expect(splitSourceProcess("(curl)")).toEqual({ source: "", process: "curl" });
    expect(splitSourceProcess("a(b) c")).toEqual({ source: "a(b) c", process: "" });
  });

  it.each([
    [" TRACE ", "debug"],
    ["warn", "warning"],
    ["Panic", "error"],
    ["err", "error"],
    ["notice", "info"],
  ] as const)("normalizes %j to %s", (type, level) => {
    expect(normalizeLogLevel(type)).toBe(level);
  });

  it("filters by enabled level and the trimmed keyword in any case", () => {
    const entries = [entry(1, "Alpha", "debug"), entry(2, "ALPHA beta", "warn"), entry(3, "gamma", "error")];
    expect(seqs(filterEntries(entries, new Set(["info", "warning", "error"]), "  alpha "))).toEqual([2]);
    expect(seqs(filterEntries(entries, new Set(["debug", "error"]), ""))).toEqual([1, 3]);
  });
});

describe("reading hold", () => {
  it("freezes the list at the first reason, keeps it while any stands, and releases it with the last", () => {
    const hold = new ReadingHold();
    const first = [entry(1)];
    hold.hold("pointer", true, first);
    hold.hold("focus", true, [entry(1), entry(2)]);
    expect(seqs(hold.snapshot!)).toEqual([1]);
    hold.hold("pointer", false, []);
    expect(seqs(hold.snapshot!)).toEqual([1]);
    hold.clear();
    expect(hold.snapshot).toEqual([]);
    hold.hold("focus", false, []);
    expect(hold.snapshot).toBeNull();
    hold.clear();
    expect(hold.snapshot).toBeNull();
  });

  it("gives each entry object one stable key", () => {
    const hold = new ReadingHold();
    const a = entry(1);
    const b = entry(1);
    expect(hold.key(a)).toBe(hold.key(a));
    expect(hold.key(a)).not.toBe(hold.key(b));
  });
});

describe("export selection", () => {
  it("takes the newest 2000 lines of a longer list", () => {
    const entries = Array.from({ length: 2001 }, (_, i) => entry(i + 1, `p${i + 1}`, "info"));
    const { lines, total } = exportSelection(entries);
    expect(total).toBe(2001);
    expect(lines).toHaveLength(2000);
    expect(lines[0]).toBe("[info] p2");
    expect(lines.at(-1)).toBe("[info] p2001");
  });

  it("takes the newest lines that fit 4 MiB of UTF-8 and all of a list that fits", () => {
    // Each line: "[info] " + 1 MiB of a two-byte character = 1 MiB + 7 bytes; three fit, four do not.
    const big = (i: number) => entry(i, "é".repeat(512 * 1024));
    const { lines } = exportSelection([big(1), big(2), big(3), big(4)]);
    expect(lines).toHaveLength(3);
    expect(new TextEncoder().encode(lines.join("")).length).toBeLessThanOrEqual(EXPORT_MAX_BYTES);
    // Exactly at the cap: accepted whole.
    const exact = entry(1, "x".repeat(EXPORT_MAX_BYTES - "[info] ".length));
    expect(exportSelection([exact]).lines).toHaveLength(1);
    expect(exportSelection([{ ...exact, payload: `${exact.payload}x` }]).lines).toHaveLength(0);
  });
});

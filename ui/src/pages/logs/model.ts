// The log view's model: merging batches by sequence, the cursor between the live stream and the
// subscription's snapshot, folding sing-box connection lines into one entry, reading the engine's
// connection and dial-error lines into columns, the reading hold, and the export's selection.
//
// Log payloads are the engine's text and reach the page as plain strings only; nothing here
// builds markup.
import type { LogEntry } from "../../ipc/client";
export type { LogSnapshot } from "../../ipc/types";
import type { LogSnapshot } from "../../ipc/types";

export type { LogEntry };
export type Level = "debug" | "info" | "warning" | "error";
export const LEVELS: readonly Level[] = ["debug", "info", "warning", "error"];

export const MAX_KEPT = 2000;
export const MAX_DRAWN = 500;
export const MAX_PENDING = 400;
export const PENDING_EXPIRY_MS = 3000;
/** What the native redaction accepts at most (more is refused as a whole). */
export const EXPORT_MAX_LINES = 2000;
export const EXPORT_MAX_BYTES = 4 * 1024 * 1024;

/** Entries after `after`, one per sequence (a later duplicate wins), ascending, the last 2000. */
export function mergeLogEntries(entries: readonly LogEntry[], after = 0): LogEntry[] {
  const bySequence = new Map<number, LogEntry>();
  for (const entry of entries) if (entry.sequence > after) bySequence.set(entry.sequence, entry);
  const merged = [...bySequence.values()].sort((a, b) => a.sequence - b.sequence);
  return merged.length > MAX_KEPT ? merged.slice(merged.length - MAX_KEPT) : merged;
}

/** Reads the snapshot of `subscribe_logs` and `clear_logs`; anything malformed counts as empty. */
export function readSnapshot(value: unknown): LogSnapshot {
  const r = (value ?? {}) as Record<string, unknown>;
  return {
    entries: readEntries(r.entries),
    sequence: typeof r.sequence === "number" ? r.sequence : 0,
    connected: r.connected === true,
    generation: typeof r.generation === "number" ? r.generation : 0,
  };
}

export function readEntries(value: unknown): LogEntry[] {
  if (!Array.isArray(value)) return [];
  return value.filter(
    (e): e is LogEntry =>
      e !== null &&
      typeof e === "object" &&
      typeof e.sequence === "number" &&
      typeof e.type === "string" &&
      typeof e.payload === "string",
  );
}

/**
 * Orders the live batches against the snapshot. Paused (at first, and while a clear runs) it
 * buffers what arrives; the snapshot then takes the buffered entries newer than itself.
 */
export class LogCursor {
  cursor = 0;
  paused = true;
  buffered: LogEntry[] = [];

  accept(batch: readonly LogEntry[]): LogEntry[] {
    if (this.paused) {
      this.buffered = mergeLogEntries([...this.buffered, ...batch], this.cursor);
      return [];
    }
    const result = mergeLogEntries(batch, this.cursor);
    if (result.length > 0) this.cursor = result[result.length - 1]!.sequence;
    return result;
  }

  hydrate(snapshot: LogSnapshot): LogEntry[] {
    const newer = this.buffered.filter((e) => e.sequence > snapshot.sequence);
    const result = mergeLogEntries([...snapshot.entries, ...newer]);
    this.cursor = Math.max(snapshot.sequence, result.length > 0 ? result[result.length - 1]!.sequence : 0);
    this.buffered = [];
    this.paused = false;
    return result;
  }

  pause(): void {
    this.paused = true;
    this.buffered = [];
  }

  resume(): LogEntry[] {
    const taken = this.buffered;
    this.buffered = [];
    this.paused = false;
    return this.accept(taken);
  }
}

export function normalizeLogLevel(type: string): Level {
  const t = type.trim().toLowerCase();
  if (t === "debug" || t === "trace") return "debug";
  if (t === "warning" || t === "warn") return "warning";
  if (t === "error" || t === "err" || t === "fatal" || t === "panic") return "error";
  return "info";
}

interface PendingConnection {
  type: string;
  process: string;
  source: string;
  target: string;
  outbound: string;
  createdAt: number;
  sequence: number;
}

const CONNECTION_LINE = /^\[(\d+) \d+ms\][ \t]+([^:]+):[ \t]+([\s\S]*)$/;

function tagOf(component: string): string {
  const open = component.indexOf("[");
  const close = component.lastIndexOf("]");
  return open >= 0 && close > open ? component.slice(open + 1, close) : "";
}

function synthesized(record: PendingConnection, sequence: number): LogEntry {
  const type = record.type || "TCP";
  const process = record.process ? `(${record.process})` : "";
  const source = record.source ? `${record.source}${process}` : process;
  const target = record.target || "?";
  const outbound = record.outbound || "?";
  return { sequence, type: "info", payload: `[${type}] ${source} --> ${target} match Match using ${outbound}` };
}

/**
 * sing-box writes one connection in several lines (inbound, process, outbound); they are folded
 * into one entry in the engine's connection-line form. Pending records live across batches.
 */
export class ConnectionFolder {
  private pending = new Map<string, PendingConnection>();

  reset(): void {
    this.pending.clear();
  }

  get pendingCount(): number {
    return this.pending.size;
  }

  /** The kept list after appending `batch` at time `now` (ms), cut to its last 2000 entries. */
  append(kept: readonly LogEntry[], batch: readonly LogEntry[], now: number): LogEntry[] {
    const out = [...kept];
    for (const entry of batch) {
      const produced = this.fold(entry, now);
      if (produced === undefined) out.push(entry);
      else if (produced !== null) out.push(produced);
    }
    for (const [id, record] of this.pending) {
      if (now - record.createdAt <= PENDING_EXPIRY_MS) continue;
      this.pending.delete(id);
      if (record.target || record.outbound) out.push(synthesized(record, record.sequence));
    }
    if (this.pending.size > MAX_PENDING) {
      // Insertion order is creation order: the oldest go first.
      const excess = this.pending.size - MAX_PENDING;
      let dropped = 0;
      for (const id of this.pending.keys()) {
        if (dropped++ >= excess) break;
        this.pending.delete(id);
      }
    }
    return out.length > MAX_KEPT ? out.slice(out.length - MAX_KEPT) : out;
  }

  /** undefined: not consumed; null: consumed without output; an entry: consumed, this shown. */
  private fold(entry: LogEntry, now: number): LogEntry | null | undefined {
    const m = CONNECTION_LINE.exec(entry.payload);
    if (!m) return undefined;
    const [, id, component, message] = m as unknown as [string, string, string, string];
    const tag = tagOf(component);
    const kind = component.startsWith("inbound/")
      ? "inbound"
      : component === "router" && message.startsWith("found process path: ")
        ? "router"
        : component.startsWith("outbound/") && message.startsWith("outbound connection to ")
          ? "outbound"
          : null;
    if (kind === null) return undefined;
    let record = this.pending.get(id);
    if (!record) {
      record = {
        type: "",
        process: "",
        source: "",
        target: "",
        outbound: "",
        createdAt: now,
        sequence: entry.sequence,
      };
      this.pending.set(id, record);
    }
    record.sequence = entry.sequence;
    if (kind === "inbound") {
      record.type = tag === "tun-in" ? "TUN" : tag === "mixed-in" ? "MIXED" : tag.toUpperCase();
      if (message.startsWith("inbound connection to ")) record.target = message.slice("inbound connection to ".length);
      else if (message.startsWith("inbound connection from "))
        record.source = message.slice("inbound connection from ".length);
      return null;
    }
    if (kind === "router") {
      let path = message.slice("found process path: ".length);
      const user = path.indexOf(", user:");
      if (user >= 0) path = path.slice(0, user);
      path = path.trim();
      record.process = path.slice(path.lastIndexOf("/") + 1);
      return null;
    }
    record.outbound = tag || component;
    record.target = message.slice("outbound connection to ".length);
    this.pending.delete(id);
    return synthesized(record, entry.sequence);
  }
}

export interface ParsedLine {
  network: "TCP" | "UDP";
  process: string;
  source: string;
  target: string;
  rule: string;
  outbound: string;
  /** Present for a dial error. */
  error?: string;
}

/** "src(proc)" → source and process; a text without a closing parenthesized part is all source. */
export function splitSourceProcess(text: string): { source: string; process: string } {
  const open = text.indexOf("(");
  if (text.endsWith(")") && open >= 0) return { source: text.slice(0, open), process: text.slice(open + 1, -1) };
  return { source: text, process: "" };
}

const ADDRESS = String.raw`(?:\[[0-9A-Fa-f:.%]+\]|\d{1,3}(?:\.\d{1,3}){3}):\d{1,5}`;
const ADDRESS_WITH_PROCESS = new RegExp(String.raw`^(${ADDRESS})(?:\(([^()]*)\))?$`);
const ENDS_IN_ADDRESS = new RegExp(String.raw`(?:^|[ \t])${ADDRESS}$`);

/** The chain part of a dial error: outbound, rule and source with its process; null when unreadable. */
function parseDialChain(chain: string): Omit<ParsedLine, "network" | "target" | "error"> | null {
  const at = chain.indexOf("(match ");
  if (at < 0) {
    if (!ENDS_IN_ADDRESS.test(chain)) return null;
    return { outbound: chain, rule: "", source: "", process: "" };
  }
  const outbound = chain.slice(0, at);
  if (!/[ \t]$/.test(outbound) || outbound.trim() === "") return null;
  // The rule may carry its own parenthesized detail: find the parenthesis that closes "(match".
  let depth = 0;
  let close = -1;
  for (let i = at; i < chain.length; i++) {
    if (chain[i] === "(") depth++;
    else if (chain[i] === ")" && --depth === 0) {
      close = i;
      break;
    }
  }
  if (close < 0) return null;
  const rule = chain.slice(at + "(match ".length, close);
  const rest = chain.slice(close + 1);
  if (!/^[ \t]+\S/.test(rest) || rule === "") return null;
  const after = rest.trim();
  const address = ADDRESS_WITH_PROCESS.exec(after);
  if (address) return { outbound: outbound.trim(), rule, source: address[1]!, process: address[2] ?? "" };
  return { outbound: outbound.trim(), rule, ...splitSourceProcess(after) };
}

const NETWORK_PREFIX = /^\[(TCP|UDP)\][ \t]+([\s\S]*)$/;
const DIAL_PREFIX = /^dial[ \t]+([\s\S]*)$/;
const DIAL_RIGHT = /^(\S+)[ \t]+error:[ \t]+([\s\S]*)$/;

/** Reads the engine's connection line or dial error; anything else is null and drawn raw. */
export function parseLogLine(payload: string): ParsedLine | null {
  const head = NETWORK_PREFIX.exec(payload);
  if (!head) return null;
  const network = head[1] as "TCP" | "UDP";
  const body = head[2]!;
  const dial = DIAL_PREFIX.exec(body);
  if (dial) {
    const text = dial[1]!;
    const arrow = text.indexOf(" --> ");
    if (arrow < 0) return null;
    const right = DIAL_RIGHT.exec(text.slice(arrow + 5));
    if (!right) return null;
    const chain = parseDialChain(text.slice(0, arrow));
    if (!chain) return null;
    return { network, ...chain, target: right[1]!, error: right[2]! };
  }
  const arrow = body.indexOf(" --> ");
  if (arrow < 0) return null;
  const { source, process } = splitSourceProcess(body.slice(0, arrow));
  const rest = body.slice(arrow + 5);
  const match = rest.indexOf(" match ");
  if (match < 0) return null;
  const target = rest.slice(0, match);
  const afterMatch = rest.slice(match + 7);
  const using = afterMatch.indexOf(" using ");
  if (using < 0) return null;
  return { network, source, process, target, rule: afterMatch.slice(0, using), outbound: afterMatch.slice(using + 7) };
}

const RULE_WITH_DETAIL = /^([A-Za-z][A-Za-z0-9-]*)(?:\(([\s\S]*)\)|\/([\s\S]*))$/;

/** "DomainSuffix(example.com)" or "RuleSet/proxy" → type and " · " detail; anything else whole. */
export function splitRuleText(rule: string): { type: string; detail: string } {
  if (rule === "") return { type: "—", detail: "" };
  const m = RULE_WITH_DETAIL.exec(rule);
  if (!m) return { type: rule, detail: "" };
  return { type: m[1]!, detail: m[2] ?? m[3] ?? "" };
}

export const isDirectOutbound = (outbound: string) => outbound.trim().toLowerCase() === "direct";

/** The level a drawn line shows: error stays error, a dial error warns, else the entry's level. */
export function drawnLevel(level: Level, parsed: ParsedLine | null): Level {
  if (level === "error") return "error";
  if (parsed?.error !== undefined) return "warning";
  return level;
}

/** The network tag's colour: error, warning, udp or tcp in that order. */
export function networkTone(level: Level, parsed: ParsedLine): "error" | "warning" | "udp" | "tcp" {
  const shown = drawnLevel(level, parsed);
  if (shown === "error") return "error";
  if (shown === "warning") return "warning";
  return parsed.network === "UDP" ? "udp" : "tcp";
}

/** The shown list: enabled levels and the keyword (trimmed, any case) in the payload. */
export function filterEntries(entries: readonly LogEntry[], levels: ReadonlySet<Level>, keyword: string): LogEntry[] {
  const needle = keyword.trim().toLowerCase();
  return entries.filter(
    (e) => levels.has(normalizeLogLevel(e.type)) && (needle === "" || e.payload.toLowerCase().includes(needle)),
  );
}

/** The line sent to the redaction and the export: "[" type "] " payload. */
export const exportLine = (entry: LogEntry) => `[${entry.type}] ${entry.payload}`;

const encoder = new TextEncoder();

/**
 * The newest lines that the redaction accepts: at most 2000 lines and 4 MiB of UTF-8 in all.
 * A longer selection would be refused as a whole, so the oldest are left out and the view says so.
 */
export function exportSelection(entries: readonly LogEntry[]): { lines: string[]; total: number } {
  const lines: string[] = [];
  let bytes = 0;
  for (let i = entries.length - 1; i >= 0 && lines.length < EXPORT_MAX_LINES; i--) {
    const line = exportLine(entries[i]!);
    const size = encoder.encode(line).length;
    if (bytes + size > EXPORT_MAX_BYTES) break;
    bytes += size;
    lines.push(line);
  }
  return { lines: lines.reverse(), total: entries.length };
}

/**
 * Freezes the list while the user reads it (pointer over it, focus inside it); each entry object
 * gets a stable number for the drawn line's identity.
 */
export class ReadingHold {
  holds = new Set<string>();
  snapshot: LogEntry[] | null = null;
  private ids = new WeakMap<LogEntry, number>();
  private nextId = 1;

  hold(reason: string, on: boolean, current: readonly LogEntry[]): void {
    const first = this.holds.size === 0;
    if (on) this.holds.add(reason);
    else this.holds.delete(reason);
    if (this.holds.size === 0) this.snapshot = null;
    else if (first && on) this.snapshot = [...current];
  }

  clear(): void {
    this.snapshot = this.holds.size > 0 ? [] : null;
  }

  get active(): boolean {
    return this.holds.size > 0;
  }

  key(entry: LogEntry): number {
    let id = this.ids.get(entry);
    if (id === undefined) {
      id = this.nextId++;
      this.ids.set(entry, id);
    }
    return id;
  }
}

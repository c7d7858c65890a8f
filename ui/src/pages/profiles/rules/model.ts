// What the routing-rule views compute from the native replies, kept apart from the views so that
// it can be tested without a window.
import type { RuleSetDraft as RuleSetForm, UserRule } from "../../../ipc/types";
export type {
  RuleSetDraft as RuleSetForm,
  RuleSetView,
  RuleSetList,
  UserRuleKind,
  UserRule,
  UserRulesReply,
  ProcessRule,
  ProcessRulesReply,
} from "../../../ipc/types";

/** The host of a rule set's address, or "—" when it does not parse. */
export function urlHost(url: string): string {
  try {
    const host = new URL(url).hostname;
    return host || "—";
  } catch {
    return "—";
  }
}

/** The defaults of a new rule set: the first target that is neither DIRECT nor REJECT. */
export function newRuleSetForm(targets: readonly string[]): RuleSetForm {
  const target = targets.find((t) => t !== "DIRECT" && t !== "REJECT") ?? "DIRECT";
  return { id: null, name: "", url: "", behavior: "domain", target, interval_secs: 86400 };
}

/** 1, 6, 24 and 72 hours with the form's own value, each once, ascending. */
export function intervalChoices(current: number): number[] {
  return [...new Set([3600, 21600, 86400, 259200, current])].sort((a, b) => a - b);
}

/** DIRECT and REJECT by their labels, any other policy by its name. */
export function targetLabel(target: string, t: (key: string) => string): string {
  if (target === "DIRECT") return t("pr.direct");
  if (target === "REJECT") return t("pr.reject");
  return target;
}

/** A rule started from a connection's host: an address becomes a one-address range, a name a DOMAIN rule. */
export function ruleFromHost(text: string, id: string): UserRule {
  let host = text;
  if (host.startsWith("[")) {
    const end = host.indexOf("]");
    host = end > 0 ? host.slice(1, end) : host.slice(1);
  } else if (host.indexOf(":") === host.lastIndexOf(":")) {
    // A port follows a name or an IPv4 address; a bare IPv6 address keeps its last group.
    host = host.replace(/:\d+$/, "");
  }
  const v4 = /^\d+\.\d+\.\d+\.\d+$/.test(host);
  if (host.includes(":") || v4) {
    return {
      id,
      kind: "IP_CIDR",
      value: `${host}${host.includes(":") ? "/128" : "/32"}`,
      target: "DIRECT",
      enabled: true,
    };
  }
  return { id, kind: "DOMAIN", value: host, target: "DIRECT", enabled: true };
}

/** A random id for a new rule (the native side checks only its length and uniqueness). */
export function randomId(): string {
  return globalThis.crypto?.randomUUID?.() ?? `${Date.now().toString(16)}-${Math.random().toString(16).slice(2)}`;
}

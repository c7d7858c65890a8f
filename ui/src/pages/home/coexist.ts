import { publishNotice, resolveNotices } from "../../ipc/notices";
export type { CoexistFinding } from "../../ipc/types";
import type { CoexistFinding } from "../../ipc/types";

export interface CoexistTexts {
  coexistTitle: string;
  coexistHint: string;
  sysproxyLostTitle: string;
}

/** What the Overview remembers between answers of `coexist_detect`. */
export interface CoexistMemory {
  conflictShown: boolean;
  lostShown: boolean;
  answered: boolean;
}

export const freshCoexistMemory = (): CoexistMemory => ({ conflictShown: false, lostShown: false, answered: false });

/**
 * Turns one answer of `coexist_detect` into notices: a warning while another tunnel holds
 * the default route (all findings as its details, merged by its operation id), "coexist.resolved"
 * once when it ends, and a warning for a system proxy lost behind the application's back.
 * "core" findings alone publish nothing.
 */
export function applyCoexistFindings(
  findings: CoexistFinding[],
  memory: CoexistMemory,
  texts: CoexistTexts,
): CoexistMemory {
  const next = { ...memory };
  const tunnel = findings.some((f) => f.kind === "tunnel");
  if (tunnel) {
    void publishNotice({
      kind: "warning",
      title: texts.coexistTitle,
      description: texts.coexistHint,
      details: findings.map((f) => f.detail).join("\n"),
      source: "coexist",
      operationId: "coexist",
      duration: 0,
      actions: ["diagnostics"],
    });
    next.conflictShown = true;
  } else if (memory.conflictShown) {
    void publishNotice({ kind: "success", code: "coexist.resolved", source: "coexist", operationId: "coexist" });
    next.conflictShown = false;
  }
  const lost = findings.find((f) => f.kind === "sysproxy-lost");
  if (lost) {
    if (!memory.lostShown) {
      void publishNotice({
        kind: "warning",
        title: texts.sysproxyLostTitle,
        description: lost.detail,
        source: "coexist-sysproxy-lost",
        operationId: "coexist-sysproxy-lost",
        duration: 0,
        actions: ["diagnostics"],
      });
      next.lostShown = true;
    }
  } else if (!memory.answered || memory.lostShown) {
    void resolveNotices("coexist-sysproxy-lost");
    next.lostShown = false;
  }
  next.answered = true;
  return next;
}

export const COEXIST_PERIOD_MS = 60_000;

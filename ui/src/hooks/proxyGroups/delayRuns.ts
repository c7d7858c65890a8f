// The delay-test runs of the Nodes page without a view: the results a run keeps (keyed by group
// and node), the pool that drives one run's requests, and which results a new snapshot keeps.
import type { DelayClass, NodeDelayContext, NodeDelayResult, ProxyGroup } from "../../ipc/client";

/** A node's test result with the delay the snapshot showed when its run started. */
export interface TestResult extends NodeDelayResult {
  previousMs: number | null;
}

/** The key of node `node` of group `group` in the results. */
export function resultKey(group: string, node: string): string {
  return `${group}\u0000${node}`;
}

/** A result the page makes itself (a refused or cancelled request). */
export function localResult(cls: DelayClass, previousMs: number | null): TestResult {
  return {
    class: cls,
    delayMs: null,
    reviewed: false,
    target: "",
    testedAtMs: 0,
    sampleCount: 0,
    detail: "",
    previousMs,
  };
}

/** Classes that count a node as tested but not measured. */
export const INCOMPLETE: ReadonlySet<DelayClass> = new Set(["controller", "failed", "skipped"]);

export function sameContext(a: NodeDelayContext | null, b: NodeDelayContext | null): boolean {
  if (a === null || b === null) return a === b;
  return a.revision === b.revision && a.pid === b.pid;
}

/** How many node requests of one run are in flight at most. */
export const POOL_WIDTH = 10;

export interface PoolHooks {
  /** One node's request; null when the node is no longer shown (nothing is recorded for it). */
  request: (node: string) => Promise<NodeDelayResult | null>;
  record: (node: string, result: NodeDelayResult) => void;
  /** Whether the run still belongs to the page, is not cancelled and measures the same engine. */
  alive: () => boolean;
  /** The page's monotonic clock in ms. */
  now: () => number;
  deadline: number;
}

/**
 * Drives the requests of one run: at most ten in flight, sharing one index into the names,
 * until the names run out, the run dies or the deadline passes. A "cancelled" result stops
 * the pool unrecorded; answers whether that happened.
 */
export async function runDelayTestPool(names: readonly string[], hooks: PoolHooks): Promise<boolean> {
  let index = 0;
  let stopped = false;
  const worker = async () => {
    while (!stopped && index < names.length && hooks.alive() && hooks.now() < hooks.deadline) {
      const name = names[index++]!;
      const result = await hooks.request(name);
      if (result === null) continue;
      if (result.class === "cancelled") {
        stopped = true;
        return;
      }
      if (!stopped && hooks.alive()) hooks.record(name, result);
    }
  };
  await Promise.all(Array.from({ length: Math.min(names.length, POOL_WIDTH) }, worker));
  return stopped;
}

/** Group name → names of its nodes, to test quickly whether a result still has a node to show. */
export type NodeIndex = ReadonlyMap<string, ReadonlySet<string>>;

export function nodeIndex(groups: readonly ProxyGroup[]): NodeIndex {
  return new Map(groups.map((g) => [g.name, new Set(g.nodes.map((n) => n.name))]));
}

/** The results whose key still names a node of a group in `index`. */
export function keepPresentResults(
  results: ReadonlyMap<string, TestResult>,
  index: NodeIndex,
): Map<string, TestResult> {
  const kept = new Map<string, TestResult>();
  for (const [key, result] of results) {
    const cut = key.indexOf("\u0000");
    if (index.get(key.slice(0, cut))?.has(key.slice(cut + 1))) kept.set(key, result);
  }
  return kept;
}

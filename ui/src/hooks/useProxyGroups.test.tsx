import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLanguage } from "../i18n";
import type { NodeDelayResult, ProxyGroup } from "../ipc/client";
import { deferred, installFakeShell, type Deferred, type FakeShell } from "../ipc/testing";
import { snapshotReply } from "./proxyGroups/testing";
import { useProxyGroups, type ProxyGroups } from "./useProxyGroups";

interface Snapshot {
  context: { revision: number; pid: number };
  groups: ProxyGroup[];
}

const node = (name: string, delay: number | null = null) => ({
  name,
  kind: "Shadowsocks",
  alive: true,
  delay_ms: delay,
});
const proxy = (now: string): ProxyGroup => ({
  name: "Proxy",
  kind: "Selector",
  now,
  fixed: null,
  nodes: [node("A", 10), node("B", 20)],
});
const other = (): ProxyGroup => ({ name: "Other", kind: "Selector", now: "C", fixed: null, nodes: [node("C")] });
const snapshot = (now: string, pid = 100): Snapshot => ({
  context: { revision: 3, pid },
  groups: [proxy(now), other()],
});
const ok = (delayMs: number): NodeDelayResult => ({
  class: "ok",
  delayMs,
  reviewed: false,
  target: "http://probe.test/generate_204",
  testedAtMs: 1_700_000_000_000,
  sampleCount: 1,
  detail: "",
});

let shell: FakeShell;
let engine: Snapshot;
beforeEach(() => {
  setLanguage("en");
  vi.useFakeTimers();
  shell = installFakeShell();
  for (const cmd of ["diag_log", "notification_resolve", "end_node_delay_test"]) shell.handle(cmd, () => null);
  shell.handle("notification_publish", () => "n");
  shell.handle("active_profile_id", () => "p1");
  shell.handle("core_status", () => ({ state: "Running" }));
  engine = snapshot("A");
  shell.handle("proxies_test_snapshot", () => snapshotReply(engine));
  shell.handle("begin_node_delay_test", () => ({ id: "task-1", budgetMs: 60_000 }));
  shell.handle("test_node_delay_structured", () => ok(42));
});
afterEach(() => {
  cleanup();
  shell.remove();
  vi.useRealTimers();
});

// Fake timers: every answer and the frame that draws it land within one step, however loaded the machine.
const settle = () => act(() => vi.advanceTimersByTimeAsync(20));
const snapshotReads = () => shell.callsOf("proxies_test_snapshot").length;

async function mount() {
  const hook = renderHook(() => useProxyGroups());
  await settle();
  return hook.result;
}

describe("useProxyGroups", () => {
  it.each<[string, (proxies: ProxyGroups) => Promise<void>]>([
    ["a newer read", (proxies) => proxies.load(true)],
    ["a choice", (proxies) => proxies.selectNode("Proxy", "B")],
  ])("drops a snapshot answered after %s", async (_case, overtake) => {
    const result = await mount();
    const held: Deferred<Snapshot>[] = [];
    shell.handle("proxies_test_snapshot", () => {
      const answer = deferred<Snapshot>();
      held.push(answer);
      return answer.promise.then(snapshotReply);
    });
    shell.handle("select_proxy", () => ({ name: "Proxy", kind: "Selector", now: "B", fixed: null }));
    const stale = result.current.load(true);
    await settle();
    const newer = overtake(result.current);
    await settle();
    held[1]?.resolve(snapshot("B"));
    await settle();
    // The read started first answers last, with the choice as it was before.
    held[0]!.resolve(snapshot("A"));
    await act(() => Promise.all([stale, newer]));
    await settle();
    expect(result.current.groups[0]!.now).toBe("B");
  });

  it("takes a choice into the one group without reading the snapshot again", async () => {
    const result = await mount();
    const [proxyBefore, otherBefore] = result.current.groups;
    shell.handle("select_proxy", () => ({ name: "Proxy", kind: "Selector", now: "B", fixed: null }));
    const reads = snapshotReads();
    await act(() => result.current.selectNode("Proxy", "B"));
    expect(snapshotReads()).toBe(reads);
    const [proxyAfter, otherAfter] = result.current.groups;
    expect(proxyAfter!.now).toBe("B");
    // Only the chosen group is a new object, and it keeps its members: nothing else is rebuilt.
    expect(proxyAfter!.nodes).toBe(proxyBefore!.nodes);
    expect(otherAfter).toBe(otherBefore);
    expect(result.current.selecting).toBeNull();
  });

  it.each<[string, number, boolean]>([
    ["keeps the results over a refresh of the same engine", 100, true],
    ["drops every result when the engine changed", 200, false],
  ])("%s", async (_case, pid, kept) => {
    const result = await mount();
    await act(() => result.current.testNodes(result.current.groups[0]!, ["A"]));
    await settle();
    expect(result.current.resultOf("Proxy", "A")?.delayMs).toBe(42);
    engine = snapshot("A", pid);
    act(() => shell.emit("core://status", { state: "Running" }));
    await settle();
    expect(result.current.context?.pid).toBe(pid);
    expect(result.current.resultOf("Proxy", "A")?.delayMs).toBe(kept ? 42 : undefined);
    expect(result.current.hasResults).toBe(kept);
  });
});

import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { snapshotReply } from "../../hooks/proxyGroups/testing";
import { lookup, setLanguage } from "../../i18n";
import type { NodeDelayResult, ProxyGroup } from "../../ipc/client";
import { installFakeShell, setDocumentHidden, type FakeShell } from "../../ipc/testing";
import { nodePlainText } from "../../utils/flags";
import { Nodes } from "./Nodes";

// Every card draws its test button's label with the node's plain name: the calls tell which cards drew.
vi.mock("../../utils/flags", async (original) => {
  const flags = await original<typeof import("../../utils/flags")>();
  return { ...flags, nodePlainText: vi.fn(flags.nodePlainText) };
});
const drawnCards = (names: readonly string[]) =>
  new Set(
    vi
      .mocked(nodePlainText)
      .mock.calls.map(([name]) => name)
      .filter((name) => names.includes(name)),
  );

let shell: FakeShell;
const heightDescriptor = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "clientHeight");
// The height every element reports: room for every card of the small groups.
let viewHeight = 20_000;

beforeAll(() => {
  setLanguage("en");
  // The node list is virtual: give it room for a few hundred rows.
  Object.defineProperty(HTMLElement.prototype, "clientHeight", { configurable: true, get: () => viewHeight });
});
afterAll(() => {
  if (heightDescriptor) Object.defineProperty(HTMLElement.prototype, "clientHeight", heightDescriptor);
});

const node = (name: string, delay: number | null = null, kind = "Shadowsocks") => ({
  name,
  kind,
  alive: true,
  delay_ms: delay,
});
const group = (name: string, nodes: ReturnType<typeof node>[], extra: Partial<ProxyGroup> = {}): ProxyGroup => ({
  name,
  kind: "Selector",
  now: nodes[0]?.name ?? null,
  fixed: null,
  nodes,
  ...extra,
});
const ok = (delayMs: number, reviewed = false): NodeDelayResult => ({
  class: "ok",
  delayMs,
  reviewed,
  target: "http://probe.test/generate_204",
  testedAtMs: 1_700_000_000_000,
  sampleCount: reviewed ? 2 : 1,
  detail: "",
});
const failed = (cls: NodeDelayResult["class"]): NodeDelayResult => ({
  ...ok(0),
  class: cls,
  delayMs: null,
  sampleCount: 0,
});

interface Engine {
  context: { revision: number; pid: number };
  groups: ProxyGroup[];
}
let engine: Engine;

beforeEach(() => {
  viewHeight = 20_000;
  shell = installFakeShell();
  for (const cmd of ["diag_log", "notification_resolve", "end_node_delay_test"]) shell.handle(cmd, () => null);
  shell.handle("notification_publish", () => "n");
  shell.handle("active_profile_id", () => "p1");
  shell.handle("core_status", () => ({ state: "Running" }));
  shell.handle("get_engine_config", () => ({ engine: "mihomo", core_installed: true }));
  engine = { context: { revision: 3, pid: 100 }, groups: [] };
  shell.handle("proxies_test_snapshot", () => snapshotReply(engine));
  shell.handle("begin_node_delay_test", () => ({ id: "task-1", budgetMs: 60_000 }));
});
afterEach(() => {
  cleanup();
  shell.remove();
  vi.restoreAllMocks();
});

const settle = (ms = 20) => act(() => new Promise((r) => setTimeout(r, ms)));
const published = () => shell.callsOf("notification_publish").map((a) => a.notice as Record<string, unknown>);
const card = (name: string) =>
  [...document.querySelectorAll<HTMLElement>(".vl-node-card")].find((e) => e.dataset.node === name) as HTMLElement;

async function open(groups: ProxyGroup[]) {
  engine.groups = groups;
  render(<Nodes />);
  await settle();
}

/** Node requests the test answers one by one. */
function heldRequests() {
  const held: { node: string; answer: (r: NodeDelayResult) => void }[] = [];
  shell.handle(
    "test_node_delay_structured",
    (args) => new Promise((resolve) => held.push({ node: args.node as string, answer: resolve })),
  );
  return held;
}

describe("Nodes page", () => {
  it("tells why it shows no nodes: no configuration, engine stopped, engine missing", async () => {
    const cases: [string | null, string, boolean, string][] = [
      [null, "Running", true, "No configuration yet"],
      ["p1", "Stopped", true, "Core is not ready"],
      ["p1", "Crashed", false, "Core is missing"],
    ];
    for (const [profile, state, installed, title] of cases) {
      shell.handle("active_profile_id", () => profile);
      shell.handle("core_status", () => ({ state }));
      shell.handle("get_engine_config", () => ({ engine: "mihomo", core_installed: installed }));
      render(<Nodes />);
      await settle();
      expect(screen.getByRole("status").textContent).toContain(title);
      cleanup();
    }
    expect(shell.callsOf("proxies_test_snapshot")).toHaveLength(0);
  });

  it("lists groups in the snapshot's order, hides subscription lines and searches groups only beyond six", async () => {
    const nodes = [node("🇭🇰 HK 01", 120), node("剩余流量：10 GB"), node("JP 01", 320)];
    await open([group("Proxy", nodes), ...["B", "C", "D", "E", "F"].map((n) => group(n, [node(`${n}1`)]))]);
    const names = [...document.querySelectorAll(".vl-nodes-group-name")].map((e) => e.textContent);
    expect(names).toEqual(["Proxy", "B", "C", "D", "E", "F"]);
    expect(screen.queryByLabelText("Search groups")).toBeNull();
    expect(card("🇭🇰 HK 01")).toBeTruthy();
    expect(card("剩余流量：10 GB")).toBeUndefined();
    expect(screen.getByText("2 Nodes")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Subscription info" })).toBeTruthy();
    expect(card("🇭🇰 HK 01").querySelector(".vl-node-flag, .vl-node-region")).toBeTruthy();
    cleanup();

    await open([group("Proxy", nodes), ...["B", "C", "D", "E", "F", "G"].map((n) => group(n, [node(`${n}1`)]))]);
    fireEvent.change(screen.getByLabelText("Search groups"), { target: { value: "g" } });
    expect([...document.querySelectorAll(".vl-nodes-group-name")].map((e) => e.textContent)).toEqual(["G"]);
  });

  it("tests a group of 25 with ten requests in flight, one task, and closes it", async () => {
    const nodes = Array.from({ length: 25 }, (_, i) => node(`N${i}`, 50));
    await open([group("Proxy", nodes)]);
    const held = heldRequests();
    fireEvent.click(screen.getByRole("button", { name: "Test latency" }));
    await settle();
    expect(shell.callsOf("begin_node_delay_test")).toEqual([{ context: { revision: 3, pid: 100 }, nodeCount: 25 }]);
    expect(held).toHaveLength(10);
    expect(card("N0").textContent).toContain("testing…");
    expect(screen.getByRole("button", { name: "Cancel test" })).toBeTruthy();
    // A second run while busy does nothing.
    fireEvent.click(within(card("N24")).getByRole("button"));
    let answered = 0;
    while (answered < held.length) {
      const { node: name, answer } = held[answered]!;
      answered += 1;
      const index = Number(name.slice(1));
      answer(index === 3 ? failed("failed") : index === 4 ? failed("timeout") : ok(100 + index, index === 5));
      await settle(1);
      expect(held.length - answered).toBeLessThanOrEqual(10);
    }
    await settle();
    expect(answered).toBe(25);
    expect(shell.callsOf("begin_node_delay_test")).toHaveLength(1);
    expect(shell.callsOf("end_node_delay_test")).toContainEqual({ taskId: "task-1" });
    expect(card("N0").textContent).toContain("100 ms");
    expect(card("N3").textContent).toContain("Probe failed");
    expect(card("N3").title).toContain("Previous delay: 50 ms");
    expect(card("N4").textContent).toContain("Timed out");
    expect(card("N4").querySelector(".vl-node-delay")!.getAttribute("data-tone")).toBe("bad");
    expect(card("N5").textContent).toContain("105 ms · reviewed");
    expect(card("N6").title).toContain("Requests: 1");
    // One failed probe: the run is incomplete.
    const notice = published().find((n) => n.dedupeKey === "proxies-test-incomplete");
    expect(notice).toMatchObject({
      kind: "info",
      source: "proxies-test",
      operationId: "proxies-test-incomplete:task-1",
    });
    expect(notice!.description).toBe("Node tests incomplete (1)");
    // The failed probe and the time-out count as incomplete.
    expect(document.querySelector(".vl-nodes-results")!.textContent).toBe("2 incomplete · 25 Results");
  });

  it("stops at a cancelled answer, reloads, and drops every result of the old engine", async () => {
    // On fake timers: the reload and the frame that draws it land within each step however loaded
    // the machine is, and the quiet refresh cannot slip in an extra snapshot read.
    vi.useFakeTimers();
    try {
      const settle = (ms = 20) => act(() => vi.advanceTimersByTimeAsync(ms));
      engine.groups = [group("Proxy", [node("A", 10), node("B", 20), node("C", 30)])];
      render(<Nodes />);
      await settle();
      const held = heldRequests();
      fireEvent.click(screen.getByRole("button", { name: "Test latency" }));
      await settle();
      held[0]!.answer(ok(77));
      await settle();
      expect(card("A").textContent).toContain("77 ms");
      const loadsBefore = shell.callsOf("proxies_test_snapshot").length;
      engine.context = { revision: 3, pid: 200 };
      held[1]!.answer(failed("cancelled"));
      await settle();
      held[2]!.answer(ok(5));
      await settle();
      expect(shell.callsOf("proxies_test_snapshot").length).toBe(loadsBefore + 1);
      expect(card("A").textContent).toContain("10 ms");
      expect(card("C").textContent).toContain("30 ms");
      expect(screen.getByRole("button", { name: "Test latency" })).toBeTruthy();
      expect(published().some((n) => n.source === "proxies-test")).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });

  it("cancels a run: pending nodes show Cancelled and the task is closed at once", async () => {
    await open([group("Proxy", [node("A", 10), node("B", 20)])]);
    const held = heldRequests();
    fireEvent.click(screen.getByRole("button", { name: "Test latency" }));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Cancel test" }));
    expect(shell.callsOf("end_node_delay_test")).toEqual([{ taskId: "task-1" }]);
    await settle();
    expect(screen.getByRole("button", { name: "Cancelling…" })).toBeTruthy();
    held[0]!.answer(ok(99));
    held[1]!.answer(ok(98));
    await settle();
    expect(card("A").textContent).toContain("Cancelled");
    expect(card("B").textContent).toContain("Cancelled");
    expect(shell.callsOf("end_node_delay_test")).toHaveLength(2);
    expect(screen.getByRole("button", { name: "Test latency" })).toBeTruthy();
  });

  it("shows every node as skipped when no task is opened, and a refused request as a controller error", async () => {
    await open([group("Proxy", [node("A", 10), node("B")])]);
    shell.handle("begin_node_delay_test", () => null);
    fireEvent.click(screen.getByRole("button", { name: "Test latency" }));
    await settle();
    expect(card("A").textContent).toContain("Skipped");
    expect(card("A").title).toContain("Previous delay: 10 ms");
    expect(shell.callsOf("test_node_delay_structured")).toHaveLength(0);

    shell.handle("begin_node_delay_test", () => ({ id: "task-2", budgetMs: 14_000 }));
    shell.handle("test_node_delay_structured", () => {
      throw "controller gone";
    });
    fireEvent.click(within(card("B")).getByRole("button"));
    await settle();
    expect(shell.callsOf("begin_node_delay_test").at(-1)).toMatchObject({ nodeCount: 1 });
    expect(card("B").textContent).toContain("Controller error");
  });

  const chose = (name: string, now: string, kind = "Selector", fixed: string | null = null) => ({
    name,
    kind,
    now,
    fixed,
  });
  it.each<[string, ReturnType<typeof chose> | null, number]>([
    ["the answered choice into the one group, without reading the snapshot again", chose("Proxy", "B"), 0],
    ["everything again when the group could not be read back", null, 1],
  ])("selects a node and takes %s", async (_case, answer, reloads) => {
    await open([group("Proxy", [node("A"), node("B")]), group("Other", [node("C")])]);
    // The snapshot itself does not change: a card marked current came from the answer.
    shell.handle("select_proxy", () => answer);
    const loads = shell.callsOf("proxies_test_snapshot").length;
    fireEvent.click(card("B"));
    await settle();
    expect(shell.callsOf("select_proxy")).toEqual([{ group: "Proxy", name: "B" }]);
    expect(shell.callsOf("proxies_test_snapshot").length).toBe(loads + reloads);
    expect(card("B").hasAttribute("data-current")).toBe(answer !== null);
    expect(card("A").hasAttribute("data-current")).toBe(answer === null);
  });

  it("redraws only the cards whose state a choice changes", async () => {
    const names = ["A", "B", "C", "D", "E"];
    await open([
      group(
        "Proxy",
        names.map((n) => node(n)),
      ),
    ]);
    shell.handle("select_proxy", () => new Promise((resolve) => setTimeout(() => resolve(chose("Proxy", "C")), 10)));
    vi.mocked(nodePlainText).mockClear();
    fireEvent.click(card("C"));
    // While the choice is under way only the chosen card is marked.
    expect(card("C").hasAttribute("data-selecting")).toBe(true);
    expect(drawnCards(names)).toEqual(new Set(["C"]));
    vi.mocked(nodePlainText).mockClear();
    await settle();
    expect(card("C").hasAttribute("data-current")).toBe(true);
    expect(drawnCards(names)).toEqual(new Set(["A", "C"]));
  });

  it("reads everything again after choosing a pinned automatic group, which unpins it too", async () => {
    const auto = group("Auto", [node("A")], { kind: "URLTest", now: "A", fixed: "A" });
    await open([group("Proxy", [node("Direct"), node("Auto", null, "URLTest")], { now: "Direct" }), auto]);
    shell.handle("select_proxy", () => chose("Proxy", "Auto"));
    const loads = shell.callsOf("proxies_test_snapshot").length;
    fireEvent.click(card("Auto"));
    await settle();
    expect(shell.callsOf("proxies_test_snapshot").length).toBe(loads + 1);
  });

  it("reports a restart refusal of a selection as the restarting notice", async () => {
    await open([group("Proxy", [node("A"), node("B")])]);

    shell.handle("select_proxy", () => {
      throw "core:restarting select Proxy";
    });
    fireEvent.keyDown(card("A"), { key: "Enter" });
    await settle();
    expect(published().at(-1)).toMatchObject({ kind: "info", code: "core.restarting", source: "proxy-select-Proxy" });
  });

  it("shows a pinned automatic group and restores its automatic selection", async () => {
    const auto = group("Auto", [node("A"), node("B")], { kind: "URLTest", now: "B", fixed: "B" });
    await open([group("Proxy", [node("Auto", null, "URLTest"), node("A")], { now: "Auto" }), auto]);
    expect(document.querySelectorAll(".vl-nodes-group-kind")[1]!.textContent).toBe(lookup("proxies.manuallyFixed"));
    shell.handle("reset_proxy_selection", () => chose("Auto", "B", "URLTest"));
    fireEvent.click(screen.getByRole("button", { name: "Restore automatic selection" }));
    await settle();
    expect(shell.callsOf("reset_proxy_selection")).toEqual([{ group: "Auto" }]);
    expect(document.querySelectorAll(".vl-nodes-group-kind")[1]!.textContent).toBe(lookup("layout.auto"));
  });

  it("lets a snapshot slower than the refresh period land: a refresh never replaces a pending load", async () => {
    vi.useFakeTimers();
    try {
      const answers: ((value: Engine) => void)[] = [];
      shell.handle("proxies_test_snapshot", () =>
        new Promise<Engine>((resolve) => answers.push(resolve)).then(snapshotReply),
      );
      render(<Nodes />);
      // Three refresh periods pass while the first answer is still on its way.
      await act(() => vi.advanceTimersByTimeAsync(16_000));
      expect(answers).toHaveLength(1);
      await act(async () => answers[0]!({ context: { revision: 3, pid: 100 }, groups: [group("Proxy", [node("a")])] }));
      expect(card("a")).toBeTruthy();
      // Once it has landed, the refresh runs again.
      await act(() => vi.advanceTimersByTimeAsync(5_000));
      expect(answers).toHaveLength(2);
    } finally {
      vi.useRealTimers();
    }
  });

  it("does not refresh while the window is hidden, and refreshes at once when it is seen again", async () => {
    vi.useFakeTimers();
    try {
      engine.groups = [group("Proxy", [node("a")])];
      render(<Nodes />);
      await act(() => vi.advanceTimersByTimeAsync(0));
      const loads = () => shell.callsOf("proxies_test_snapshot").length;
      expect(loads()).toBe(1);
      act(() => setDocumentHidden(true));
      await act(() => vi.advanceTimersByTimeAsync(20_000));
      expect(loads()).toBe(1);
      engine.groups = [group("Proxy", [node("a"), node("b")])];
      act(() => setDocumentHidden(false));
      await act(() => vi.advanceTimersByTimeAsync(0));
      expect(loads()).toBe(2);
      expect(card("b")).toBeTruthy();
    } finally {
      setDocumentHidden(false);
      vi.useRealTimers();
    }
  });

  it("keeps the shown list when a reload fails, and shows the error panel when there is no list", async () => {
    await open([group("Proxy", [node("A", 10), node("B", 20)])]);
    shell.handle("proxies_test_snapshot", () => {
      throw "GET /proxies: timed out";
    });
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await settle();
    expect(published().at(-1)).toMatchObject({ kind: "error", source: "proxies-load" });
    expect(card("A").textContent).toContain("10 ms");
    expect(screen.queryByText("Could not load nodes")).toBeNull();
    // The node list still works: a test run over the kept groups starts.
    heldRequests();
    fireEvent.click(screen.getByRole("button", { name: "Test latency" }));
    await settle();
    expect(shell.callsOf("begin_node_delay_test")).toEqual([{ context: { revision: 3, pid: 100 }, nodeCount: 2 }]);

    cleanup();
    render(<Nodes />);
    await settle();
    expect(screen.getByRole("status").textContent).toContain("Could not load nodes");
    expect(published().filter((n) => n.source === "proxies-load")).toHaveLength(2);
  });

  it.each([448, 17_000])(
    "shows the first cards of a scrolled %i-node list again once its search is cleared",
    async (count) => {
      viewHeight = 900;
      const nodes = Array.from({ length: count }, (_, i) => node(`🇯🇵 JP ${i}`));
      await open([group("Proxy", nodes)]);
      const list = document.querySelector<HTMLElement>(".vl-nodes-list")!;
      const shownNames = () => [...document.querySelectorAll<HTMLElement>(".vl-node-card")].map((c) => c.dataset.node);
      // 40 steps of the wheel.
      fireEvent.scroll(list, { target: { scrollTop: 40 * 100 } });
      expect(shownNames()).not.toContain("🇯🇵 JP 0");
      const search = screen.getByRole("textbox", { name: "Search nodes" });
      fireEvent.change(search, { target: { value: `JP ${count - 1}` } });
      // The shorter list: the browser clamps the scroll position and tells it.
      fireEvent.scroll(list, { target: { scrollTop: 0 } });
      fireEvent.change(search, { target: { value: "" } });
      await settle();
      expect(screen.getByText(`${count} Results`)).toBeTruthy();
      expect(shownNames()[0]).toBe("🇯🇵 JP 0");
    },
  );

  it("loads a 17,000-node group with one request and renders only the rows near the view", async () => {
    viewHeight = 900;
    const nodes = Array.from({ length: 17_000 }, (_, i) => node(`🇯🇵 JP ${i}`, i % 700));
    await open([group("Proxy", nodes)]);
    // One snapshot request per load (the quiet refresh may have run meanwhile on a slow machine).
    expect(shell.callsOf("proxies_test_snapshot").length).toBe(shell.callsOf("active_profile_id").length);
    expect(screen.getByText("17000 Nodes")).toBeTruthy();
    const rendered = document.querySelectorAll(".vl-node-card").length;
    expect(rendered).toBeGreaterThan(0);
    expect(rendered).toBeLessThan(1_000);
  });
});

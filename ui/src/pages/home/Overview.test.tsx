import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLanguage } from "../../i18n";
import { installFakeShell, setDocumentHidden, type FakeShell } from "../../ipc/testing";
import { expectConsole } from "../../testing/console";
import { NotificationProvider } from "../../notices/NotificationProvider";
import { Overview } from "./Overview";

// Renders of the takeover card stand for renders of the page around the live figures.
const pageRenders = vi.hoisted(() => ({ count: 0 }));
vi.mock("./TakeoverPanel", async (importOriginal) => {
  const real = await importOriginal<typeof import("./TakeoverPanel")>();
  return {
    ...real,
    TakeoverPanel: (props: Parameters<typeof real.TakeoverPanel>[0]) => {
      pageRenders.count += 1;
      return real.TakeoverPanel(props);
    },
  };
});

let shell: FakeShell;

interface World {
  profiles: string[];
  active: string | null;
  core: { state: string; message?: string };
  sysproxy: boolean;
  tun: boolean;
  mode: string;
  installed: boolean;
}
let world: World;

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  shell = installFakeShell();
  world = {
    profiles: ["p"],
    active: "p",
    core: { state: "Stopped" },
    sysproxy: false,
    tun: false,
    mode: "rule",
    installed: true,
  };
  shell.handle("notification_publish", () => "n");
  shell.handle("notification_resolve", () => null);
  shell.handle("notification_snapshot", () => ({ revision: 0, active: [], history: [], navigateTo: null }));
  shell.handle("core_status", () => world.core);
  shell.handle("list_profiles", () => world.profiles.map((id) => ({ id, name: id })));
  shell.handle("active_profile_id", () => world.active);
  shell.handle("sysproxy_status", () => ({ enabled: world.sysproxy, port: world.sysproxy ? 7897 : 0 }));
  shell.handle("tun_status", () => ({ enabled: world.tun, ready: true, core_running: false }));
  shell.handle("core_mode", () => world.mode);
  shell.handle("get_engine_config", () => ({ engine: "mihomo", mixed_port: 7897, core_installed: world.installed }));
  shell.handle("current_outbound", () => ({ mode: world.mode, node: "n1", delay_ms: 88, chain: [] }));
  shell.handle("traffic_history", () => []);
  shell.handle("coexist_detect", () => []);
  for (const c of ["subscribe_traffic", "subscribe_connections", "unsubscribe_traffic", "unsubscribe_connections"])
    shell.handle(c, () => null);
  setLanguage("en");
});
afterEach(async () => {
  cleanup();
  await Promise.resolve(); // the deferred unsubscriptions
  shell.remove();
  vi.useRealTimers();
  setLanguage("zh");
});

const settle = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));
const CAPS = { system_proxy: true, tun: true };

function show(props: { revision?: { current: number }; listeners?: Promise<void> | null; caps?: typeof CAPS } = {}) {
  const page = (revision: { current: number }) => (
    <NotificationProvider>
      <Overview
        capabilities={props.caps ?? CAPS}
        connectionRevision={revision}
        listeners={props.listeners === undefined ? Promise.resolve() : props.listeners}
        setupRequest={null}
      />
    </NotificationProvider>
  );
  const revision = props.revision ?? { current: 0 };
  const view = render(page(revision));
  return { ...view, again: () => view.rerender(page(revision)) };
}
const headline = () => document.querySelector(".vl-home-headline")?.textContent;
const publishedNotices = () => shell.callsOf("notification_publish").map((a) => a.notice as Record<string, unknown>);
const checkedMode = () =>
  screen
    .getAllByRole("radio")
    .filter((r) => r.getAttribute("aria-checked") === "true")
    .map((r) => r.textContent);

describe("the first-connection guide", () => {
  it("leads a fresh installation to the import and stores the setup as pending", async () => {
    world.profiles = [];
    world.active = null;
    show();
    await settle();
    expect(localStorage.getItem("velmoran:first-connection")).toBe("pending");
    const goto = vi.fn();
    window.addEventListener("vl:goto", goto);
    fireEvent.click(screen.getByRole("button", { name: "Import profile" }));
    window.removeEventListener("vl:goto", goto);
    expect(JSON.parse((goto.mock.calls[0]![0] as CustomEvent).detail as string)).toEqual({
      page: "profiles",
      control: "vl-import-profile",
    });
    expect(screen.getByText("Paste a subscription URL or choose a local configuration file.")).toBeTruthy();
  });

  it("offers the download without an engine, and a retry once the download failed", async () => {
    localStorage.setItem("velmoran:first-connection", "pending");
    world.installed = false;
    shell.handle("core_install", () => null);
    show();
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Download core" }));
    await settle();
    expect(shell.callsOf("core_install")).toEqual([{ engine: "mihomo" }]);
    act(() =>
      shell.emit("app://notifications", {
        revision: 5,
        active: [],
        history: [{ id: "d", kind: "error", operationId: "core-download", source: "core-download", createdAt: 1 }],
        navigateTo: null,
      }),
    );
    await settle();
    expect(screen.queryByRole("button", { name: "Retry download" })).toBeTruthy();
  });

  it("says in plain words that the download failed and leads to the engine choice", async () => {
    localStorage.setItem("velmoran:first-connection", "pending");
    world.installed = false;
    show();
    await settle();
    const failed = (details: string, revision: number) =>
      act(() =>
        shell.emit("app://notifications", {
          revision,
          active: [],
          history: [
            { id: "d", kind: "error", operationId: "core-download", source: "core-download", createdAt: 1, details },
          ],
          navigateTo: null,
        }),
      );
    // Whatever the download's own words, the page says one sentence; the words stay in the notice.
    for (const [details, revision] of [
      ["SHA-256 mismatch (got 00, want 11)", 5],
      ["All download mirrors failed: https://example.invalid/x: status code 404", 6],
    ] as const) {
      failed(details, revision);
      await settle();
      const note = screen.getByRole("alert").textContent;
      expect(note).toContain("The core could not be downloaded, so none was installed.");
      expect(note).not.toContain(details);
    }
    const goto = vi.fn();
    window.addEventListener("vl:goto", goto);
    fireEvent.click(screen.getByRole("button", { name: "Choose engine" }));
    window.removeEventListener("vl:goto", goto);
    expect(JSON.parse((goto.mock.calls[0]![0] as CustomEvent).detail as string)).toEqual({
      page: "settings",
      settingSection: "network",
      control: "vl-engine-setting",
    });
  });

  it("says why TUN was not turned on and offers the download of a core it can use", async () => {
    world.core = { state: "Running" };
    shell.handle("core_install", () => ({ path: "/d/binaries/mihomo", source: "data", version: "v" }));
    let refusal = "";
    expectConsole("error", "set_tun failed");
    shell.handle("set_tun", ({ enable }) => {
      if (!enable) return null;
      if (refusal) throw refusal;
      world.tun = true;
      return null;
    });
    show();
    await settle();
    const tunSwitch = () => document.getElementById("vl-setup-tun")!;
    const note = () => document.querySelector(".vl-tun-refusal")?.textContent ?? null;
    const cases = [
      [
        "TUN was not turned on; the core runs as before: TUN runs only a core that Velmoran downloaded and verified; mihomo at /usr/local/bin/mihomo is not one",
        "TUN needs a core that Velmoran downloaded and verified",
      ],
      [
        "TUN 未开启，内核保持原样运行：TUN 只能使用 Velmoran 下载并校验过的内核；mihomo（/x）不是",
        "TUN needs a core that Velmoran downloaded and verified",
      ],
      [
        "TUN was not turned on; the core runs as before: Administrator authorization failed: User canceled. (-128)",
        "TUN needs administrator authorization",
      ],
      [
        "TUN switch failed; restored previous running state: TUN core started, but no new utun route appeared",
        "TUN could not be turned on",
      ],
    ] as const;
    for (const [error, said] of cases) {
      refusal = error;
      fireEvent.click(tunSwitch());
      await settle();
      expect(note()).toContain(said);
      expect(note()).not.toContain("/usr/local/bin");
      expect(!!screen.queryByRole("button", { name: "Download core" })).toBe(said.includes("verified"));
    }
    // The way on from a core TUN cannot use: the download of the configured engine.
    refusal = cases[0][0];
    fireEvent.click(tunSwitch());
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Download core" }));
    await settle();
    expect(shell.callsOf("core_install")).toEqual([{ engine: "mihomo" }]);
    // Once TUN goes on, the note goes.
    refusal = "";
    fireEvent.click(tunSwitch());
    await settle();
    expect(note()).toBeNull();
  });

  it("notes a taken mixed port after a guided start, and no other start failure", async () => {
    localStorage.setItem("velmoran:first-connection", "pending");
    let failure: unknown = { kind: "portUnavailable", message: "port 7897 in use", port: 7897 };
    shell.handle("core_start", () => {
      throw failure;
    });
    show();
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Start core" }));
    await settle();
    expect(screen.getByRole("alert").textContent).toContain("The mixed port could not be bound.");
    failure = { kind: "startFailed", message: "boom" };
    fireEvent.click(screen.getByRole("button", { name: "Start core" }));
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(publishedNotices().some((n) => n.kind === "error" && n.details === "boom")).toBe(true);
  });

  it("verifies through GitHub, completes the setup, and drops a result the revision overtook", async () => {
    localStorage.setItem("velmoran:first-connection", "pending");
    world.core = { state: "Running" };
    world.sysproxy = true;
    const revision = { current: 3 };
    // The first answer comes after a takeover change: it is not shown.
    let answer = () => {
      revision.current = 4;
      return { id: "github", status: "error" };
    };
    shell.handle("test_site", () => answer());
    const view = show({ revision });
    await settle();
    expect(headline()).toBe("System proxy running");
    fireEvent.click(screen.getByRole("button", { name: "Test GitHub" }));
    await settle();
    expect(shell.callsOf("test_site")).toEqual([{ id: "github" }]);
    expect(screen.queryByRole("button", { name: "Retry GitHub" })).toBeNull();
    expect(localStorage.getItem("velmoran:first-connection")).toBe("pending");

    answer = () => ({ id: "github", status: "ok" });
    fireEvent.click(screen.getByRole("button", { name: "Test GitHub" }));
    await settle();
    expect(screen.getByRole("button", { name: "GitHub reachable" })).toBeTruthy();
    expect(localStorage.getItem("velmoran:first-connection")).toBe("complete");

    // A takeover change moves the revision: the shown result goes with it.
    revision.current = 5;
    view.again();
    expect(screen.queryByRole("button", { name: "GitHub reachable" })).toBeNull();
  });

  it("goes from start straight to verify where neither takeover exists", async () => {
    localStorage.setItem("velmoran:first-connection", "pending");
    world.core = { state: "Running" };
    show({ caps: { system_proxy: false, tun: false } });
    await settle();
    expect(screen.getByRole("button", { name: "Test GitHub" })).toBeTruthy();
    expect(headline()).toBe("Explicit proxy is running");
  });
});

describe("the page's state", () => {
  it("reports failed reads in the headline and one notice, resolved by a clean reload", async () => {
    let failing = true;
    expectConsole("error", "home tun failed tun unreadable");
    shell.handle("tun_status", () => {
      if (failing) throw "tun unreadable";
      return { enabled: false };
    });
    show();
    await settle();
    expect(headline()).toBe("Some status reads failed");
    expect(publishedNotices().filter((n) => n.source === "home-state-read")).toHaveLength(1);
    failing = false;
    fireEvent.click(screen.getByRole("button", { name: "Retry status" }));
    await settle();
    expect(headline()).toBe("System proxy off");
    expect(shell.callsOf("notification_resolve").some((a) => a.source === "home-state-read")).toBe(true);
  });

  it("follows the engine, the takeover and the mode through their events", async () => {
    world.core = { state: "Running" };
    shell.handle("set_core_mode", () => null);
    show();
    await settle();
    expect(checkedMode()).toEqual(["Rule"]);
    expect(document.querySelector(".vl-route-takeover")?.textContent).toBe("Standby · traffic not taken over");
    fireEvent.click(screen.getByRole("radio", { name: "Global" }));
    await settle();
    expect(shell.callsOf("set_core_mode")).toEqual([{ mode: "global" }]);
    expect(checkedMode()).toEqual(["Rule"]); // until the event says so
    act(() => shell.emit("core://mode", "global"));
    await settle();
    expect(checkedMode()).toEqual(["Global"]);
    expect(document.querySelector('[data-node="engine"] .vl-route-title')?.textContent).toBe("Global proxy");

    act(() => shell.emit("sysproxy://status", { enabled: true, port: 7897 }));
    await settle();
    expect(headline()).toBe("System proxy running");
    act(() => shell.emit("core://status", { state: "Crashed", message: "x" }));
    await settle();
    expect(headline()).toBe("Takeover enabled · core stopped");
    expect(document.querySelector('[data-node="exit"] small')?.textContent).toBe("Core error");
  });

  it("shows the TUN the engine runs while it runs, the stored one once it stops", async () => {
    const running = {
      engine: "mihomo",
      profile_id: "p",
      profile_revision: "r",
      mode: "rule",
      mixed_port: 7897,
      controller_port: 9090,
      tun: true,
    };
    world.core = { state: "Running", running } as World["core"];
    show();
    await settle();
    const tunSwitch = () => document.getElementById("vl-setup-tun")?.getAttribute("aria-checked");
    expect(tunSwitch()).toBe("true");
    world.core = { state: "Stopped" };
    act(() => shell.emit("core://status", { state: "Stopped" }));
    await settle();
    expect(tunSwitch()).toBe("false");
  });

  it("keeps a refused mode change off the control and reports it", async () => {
    shell.handle("set_core_mode", () => {
      throw "patch mode: HTTP 400";
    });
    world.mode = "direct";
    show();
    await settle();
    fireEvent.click(screen.getByRole("radio", { name: "Rule" }));
    await settle();
    expect(publishedNotices().some((n) => n.kind === "error" && n.details === "patch mode: HTTP 400")).toBe(true);
    expect(checkedMode()).toEqual(["Direct"]);
  });

  it("disables the mode control while the mode cannot be read", async () => {
    expectConsole("error", "home mode failed no state");
    shell.handle("core_mode", () => {
      throw "no state";
    });
    show();
    await settle();
    expect(
      screen
        .getAllByRole("radio")
        .every((r) => r.hasAttribute("disabled") || r.getAttribute("aria-disabled") === "true"),
    ).toBe(true);
  });
});

describe("the live traffic", () => {
  it("charts the samples, marks the path only while traffic flows, and shows the totals", async () => {
    world.core = { state: "Running" };
    world.sysproxy = true;
    shell.handle("traffic_history", () => [{ up: 0, down: 0 }]);
    show();
    await settle();
    expect(shell.callsOf("subscribe_traffic")).toHaveLength(1);
    expect(String(shell.callsOf("subscribe_traffic")[0]!.subscriber)).toMatch(/^home:/);
    const flow = () => document.querySelector(".vl-route-flow")!;
    expect(document.querySelectorAll(".vl-traffic-plot path")).toHaveLength(0); // one sample: nothing drawn

    act(() => shell.emit("traffic://data", JSON.stringify({ up: 0, down: 0 })));
    await settle();
    expect(document.querySelectorAll(".vl-traffic-plot path")).toHaveLength(2);
    expect(flow().hasAttribute("data-transferring")).toBe(false); // zeros are no traffic

    act(() => shell.emit("traffic://data", JSON.stringify({ up: 512, down: 1500 })));
    await settle();
    expect(flow().hasAttribute("data-transferring")).toBe(true);
    expect(document.querySelector(".vl-chart-axis")?.textContent).toBe("21.30.670");
    act(() =>
      shell.emit(
        "connections://data",
        JSON.stringify({ rows: [{}, {}], upload_total: 2048, download_total: -1, memory: 0 }),
      ),
    );
    await settle();
    expect(screen.getByText("2.0 KB")).toBeTruthy();
    expect(document.querySelector(".vl-session-strip")?.textContent).toContain("Active connections2");

    await settle(4_000);
    expect(flow().hasAttribute("data-transferring")).toBe(false);
  });

  it("renders the chart and the rate card with each sample, and the page only when traffic starts and stops", async () => {
    world.core = { state: "Running" };
    world.sysproxy = true;
    show();
    await settle();
    const flow = () => document.querySelector(".vl-route-flow")!;
    const before = pageRenders.count;
    for (let i = 1; i <= 6; ++i) {
      act(() => {
        shell.emit("traffic://data", JSON.stringify({ up: 100 * i, down: 2048 * i }));
        shell.emit(
          "connections://data",
          JSON.stringify({ rows: [{}], upload_total: 1000 * i, download_total: 5000 * i }),
        );
      });
      await settle(1_000);
      // Still flowing after the window of the first sample: the end moved with each later one.
      expect(flow().hasAttribute("data-transferring")).toBe(true);
    }
    expect(pageRenders.count - before).toBe(1);
    expect(document.querySelector(".vl-traffic-plot")?.getAttribute("data-samples")).toBe("6");
    expect(document.querySelector(".vl-rate-tile[data-direction='down'] b")?.textContent).toBe("12.0 KB/s");
    expect(document.querySelector(".vl-rate-tile[data-direction='up'] b")?.textContent).toBe("600.0 B/s");
    expect(document.querySelector(".vl-session-strip")?.textContent).toContain("29.3 KB");

    await settle(2_999);
    expect(flow().hasAttribute("data-transferring")).toBe(true);
    await settle(1);
    expect(flow().hasAttribute("data-transferring")).toBe(false);
    expect(pageRenders.count - before).toBe(2);
  });

  it("sets no periodic timer faster than its refresh while the window sits idle", async () => {
    const intervals = vi.spyOn(window, "setInterval");
    show();
    await settle(5_000);
    const fast = intervals.mock.calls.filter(([, ms]) => typeof ms !== "number" || ms < 30_000);
    intervals.mockRestore();
    expect(fast).toEqual([]);
  });

  it("takes no live data while the window is hidden, and reads everything afresh when it is seen again", async () => {
    world.core = { state: "Running" };
    world.sysproxy = true;
    shell.handle("traffic_history", () => [{ up: 0, down: 0 }]);
    show();
    await settle();
    act(() => shell.emit("traffic://data", JSON.stringify({ up: 512, down: 1024 })));
    await settle();
    const plot = () => document.querySelector(".vl-traffic-plot")?.getAttribute("data-samples");
    const rate = () => document.querySelector(".vl-rate-tile[data-direction='down'] b")?.textContent;
    const strip = () => document.querySelector(".vl-session-strip")?.textContent;
    expect(plot()).toBe("2");
    const reads = () => shell.callsOf("core_status").length;
    const readsBefore = reads();

    try {
      act(() => setDocumentHidden(true));
      await settle();
      expect(shell.callsOf("unsubscribe_traffic")).toHaveLength(1);
      expect(shell.callsOf("unsubscribe_connections")).toHaveLength(1);
      expect(document.querySelector(".vl-route-flow")?.hasAttribute("data-paused")).toBe(true);
      // What still comes (another window's subscription, a sample on its way) is not applied, and
      // neither the 30 s refresh nor its subscription runs.
      act(() => {
        shell.emit("traffic://data", JSON.stringify({ up: 9, down: 9 }));
        shell.emit("connections://data", JSON.stringify({ rows: [{}], upload_total: 4096, download_total: 4096 }));
      });
      await settle(95_000);
      expect(plot()).toBe("2");
      expect(rate()).toBe("1.0 KB/s");
      expect(strip()).not.toContain("4.0 KB");
      expect(reads()).toBe(readsBefore);
      expect(shell.callsOf("subscribe_traffic")).toHaveLength(1);

      // Meanwhile the engine went on: a full history and another routing mode.
      const history = Array.from({ length: 130 }, (_, i) => ({ up: i, down: i === 129 ? 3072 : 0 }));
      shell.handle("traffic_history", () => history);
      world.mode = "global";
      act(() => setDocumentHidden(false));
      await settle();
      expect(reads()).toBe(readsBefore + 1);
      expect(plot()).toBe("120");
      expect(rate()).toBe("3.0 KB/s");
      expect(checkedMode()).toEqual(["Global"]);
      expect(document.querySelector(".vl-route-flow")?.hasAttribute("data-paused")).toBe(false);
      // The streams come back after the history, so that no sample is held twice.
      const order = shell.calls.map((c) => c.cmd).filter((c) => c === "traffic_history" || c === "subscribe_traffic");
      expect(order.slice(-2)).toEqual(["traffic_history", "subscribe_traffic"]);
      expect(shell.callsOf("subscribe_connections")).toHaveLength(2);
      act(() => shell.emit("traffic://data", JSON.stringify({ up: 0, down: 5120 })));
      await settle();
      expect(rate()).toBe("5.0 KB/s");
      // and the refresh runs again
      await settle(30_000);
      expect(shell.callsOf("subscribe_traffic")).toHaveLength(3);
    } finally {
      setDocumentHidden(false);
    }
  });

  it("opened hidden (started into the status menu), subscribes only once it is seen", async () => {
    world.core = { state: "Running" };
    setDocumentHidden(true);
    try {
      show();
      await settle(31_000);
      expect(shell.callsOf("subscribe_traffic")).toHaveLength(0);
      expect(shell.callsOf("subscribe_connections")).toHaveLength(0);
      act(() => setDocumentHidden(false));
      await settle();
      expect(shell.callsOf("subscribe_traffic")).toHaveLength(1);
      expect(shell.callsOf("subscribe_connections")).toHaveLength(1);
    } finally {
      setDocumentHidden(false);
    }
  });

  it("unsubscribes when the page goes", async () => {
    const view = show();
    await settle();
    view.unmount();
    await settle();
    expect(shell.callsOf("unsubscribe_traffic")).toHaveLength(1);
    expect(shell.callsOf("unsubscribe_connections")).toHaveLength(1);
  });
});

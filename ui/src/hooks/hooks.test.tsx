import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ipcClient } from "../ipc/client";
import { uiNotices } from "../ipc/notices";
import { deferred, installFakeShell, type FakeShell } from "../ipc/testing";
import { shownConfig, useConnectionState, useCoreStatus, useEngineStatus } from "./engineStatus";
import type { CoreStatus, RunningConfig } from "../ipc/client";
import { useNoticeFeed } from "./notices";
import { useActiveProfileName } from "./profiles";
import { useAppVersion, useEngineSummary } from "./settings";
import { useTakeover } from "./takeover";

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell();
  shell.handle("diag_log", () => null);
  shell.handle("notification_publish", () => "n");
  shell.handle("notification_resolve", () => null);
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  shell.remove();
  vi.restoreAllMocks();
});

const settle = () => act(() => new Promise((r) => setTimeout(r, 10)));
const logLines = () => shell.callsOf("diag_log").map((a) => a.line);
const published = () => shell.callsOf("notification_publish").map((a) => a.notice as Record<string, unknown>);

describe("useConnectionState", () => {
  it("moves the revision on with every connection event and re-renders", async () => {
    let renders = 0;
    const { result } = renderHook(() => {
      renders += 1;
      return useConnectionState();
    });
    await settle();
    await expect(result.current.listeners).resolves.toBeUndefined();
    const before = renders;
    for (const event of ["core://status", "sysproxy://status", "tun://status", "profile://switched", "core://mode"]) {
      act(() => shell.emit(event, null));
    }
    act(() => shell.emit("proxy://selection-changed", { group: "G" }));
    act(() => shell.emit("engine://changed", null));
    expect(result.current.revision.current).toBe(6);
    expect(renders).toBe(before + 6);
  });

  it("moves the revision on once and fails the listeners when a registration fails", async () => {
    vi.spyOn(ipcClient, "onTunStatus").mockRejectedValue("listen refused");
    const { result } = renderHook(() => useConnectionState());
    await expect(result.current.listeners).rejects.toBe("listen refused");
    await settle();
    expect(result.current.revision.current).toBe(1);
  });
});

describe("useCoreStatus", () => {
  it("keeps the reply while no event came first, and resolves restarting notices when the engine runs", async () => {
    shell.handle("core_status", () => ({ state: "Starting" }));
    uiNotices.error("refused (core:restarting)", "proxy-select");
    const { result } = renderHook(() => useCoreStatus());
    await settle();
    expect(result.current).toEqual({ state: "Starting" });
    act(() => shell.emit("core://status", { state: "Running" }));
    await settle();
    expect(result.current).toEqual({ state: "Running" });
    expect(shell.callsOf("notification_resolve")).toEqual([{ source: "proxy-select", code: "core.restarting" }]);
  });
});

describe("failures the user is not shown", () => {
  it.each<[string, string, () => unknown, unknown, string]>([
    ["core status", "core_status", () => useCoreStatus(), null, "[ipc] core_status failed: controller down"],
    [
      "app version",
      "plugin:app|version",
      () => useAppVersion(),
      "",
      "[ipc] application version failed: controller down",
    ],
    [
      "profile name",
      "active_profile_id",
      () => useActiveProfileName(),
      "",
      "[ipc] profile name failed: controller down",
    ],
  ])("%s: the value stays as it was and the failure is logged", async (_name, failing, hook, value, line) => {
    shell.handle("list_profiles", () => []);
    shell.handle(failing, () => {
      throw "controller down";
    });
    const { result } = renderHook(hook);
    await settle();
    expect(result.current).toEqual(value);
    expect(logLines()).toEqual([line]);
    expect(published()).toEqual([]);
  });
});

describe("useActiveProfileName", () => {
  const profiles = [
    { id: "p1", name: "Home" },
    { id: "p2", name: "Work" },
  ];

  it("lets only the latest of overlapping loads set the name, and stops loading once unmounted", async () => {
    const replies = [deferred(), deferred()];
    let asked = 0;
    shell.handle("list_profiles", () => profiles);
    shell.handle("active_profile_id", () => replies[asked++]!.promise);
    const seen = vi.fn();
    window.addEventListener("vl:profile-switched", seen);
    const { result, unmount } = renderHook(() => useActiveProfileName());
    await settle();
    // A native switch is passed on to the window, which starts the second load.
    act(() => shell.emit("profile://switched", "p2"));
    await settle();
    expect(seen).toHaveBeenCalledTimes(1);
    replies[1]!.resolve("p2");
    await settle();
    replies[0]!.resolve("p1");
    await settle();
    expect(result.current).toBe("Work");

    unmount();
    act(() => window.dispatchEvent(new Event("vl:profile-switched")));
    await settle();
    expect(shell.callsOf("active_profile_id")).toHaveLength(2);
    window.removeEventListener("vl:profile-switched", seen);
  });
});

describe("useEngineSummary", () => {
  it("updates the port when only the version fails, reports it, and reads again on engine://changed", async () => {
    let port = 7890;
    shell.handle("get_engine_config", () => ({ engine: "singbox", mixed_port: port }));
    shell.handle("core_binary_info_for", () => ({ path: "/x", source: "data", version: "sing-box version 1.11.4" }));
    const { result } = renderHook(() => useEngineSummary());
    await settle();
    expect(result.current).toEqual({
      engine: { kind: "singbox", version: "sing-box version 1.11.4" },
      mixedPort: 7890,
    });

    port = 7891;
    shell.handle("core_binary_info_for", () => {
      throw "binary missing";
    });
    act(() => shell.emit("engine://changed", null));
    await settle();
    expect(result.current).toEqual({
      engine: { kind: "singbox", version: "sing-box version 1.11.4" },
      mixedPort: 7891,
    });
    expect(published()).toEqual([
      expect.objectContaining({ kind: "error", source: "app-settings-read", details: "binary missing" }),
    ]);
    expect(shell.callsOf("core_binary_info_for")).toEqual([{ engine: "singbox" }, { engine: "singbox" }]);
  });

  it("keeps only the answer of the latest read when older ones answer late", async () => {
    const configs = [deferred(), deferred(), deferred()];
    const versions = [deferred(), deferred()];
    let configAsked = 0;
    let versionAsked = 0;
    shell.handle("get_engine_config", () => configs[configAsked++]!.promise);
    shell.handle("core_binary_info_for", () => versions[versionAsked++]!.promise);
    const { result } = renderHook(() => useEngineSummary());
    await settle();
    // Read 1 waits for its config; read 2 has its config and waits for its version.
    act(() => shell.emit("engine://changed", null));
    await settle();
    configs[1]!.resolve({ engine: "singbox", mixed_port: 7890 });
    await settle();
    // Read 3, the latest, answers in full.
    act(() => shell.emit("engine://changed", null));
    await settle();
    configs[2]!.resolve({ engine: "mihomo", mixed_port: 7891 });
    await settle();
    versions[1]!.resolve({ version: "Mihomo Meta v1.19.0" });
    await settle();
    const latest = { engine: { kind: "mihomo", version: "Mihomo Meta v1.19.0" }, mixedPort: 7891 };
    expect(result.current).toEqual(latest);

    // Read 2's version, then read 1's config, arrive late: neither is kept.
    versions[0]!.resolve({ version: "sing-box version 1.11.4" });
    await settle();
    configs[0]!.resolve({ engine: "singbox", mixed_port: 7000 });
    await settle();
    expect(result.current).toEqual(latest);
    expect(shell.callsOf("core_binary_info_for")).toEqual([{ engine: "singbox" }, { engine: "mihomo" }]);
  });
});

describe("useTakeover (a value read on demand and replaced by events)", () => {
  it("drops the answer of an older read that comes after a newer one, and a read that an event overtook", async () => {
    const first = deferred<unknown>();
    const second = deferred<unknown>();
    const replies = [first, second];
    shell.handle("sysproxy_status", () => replies.shift()!.promise);
    const { result } = renderHook(() => useTakeover("t"));
    await settle();
    let older!: Promise<unknown>, newer!: Promise<unknown>;
    act(() => {
      older = result.current.sysproxy.read();
      newer = result.current.sysproxy.read();
    });
    second.resolve({ enabled: true, port: 7897 });
    first.resolve({ enabled: false, port: 0 });
    await act(async () => {
      expect(await newer).toEqual({ value: { enabled: true, port: 7897 } });
      expect(await older).toBeNull();
    });
    expect(result.current.sysproxy.value).toEqual({ enabled: true, port: 7897 });

    const late = deferred<unknown>();
    shell.handle("sysproxy_status", () => late.promise);
    let overtaken!: Promise<unknown>;
    act(() => {
      overtaken = result.current.sysproxy.read();
    });
    await settle();
    act(() => shell.emit("sysproxy://status", { enabled: false, port: 0 }));
    late.resolve({ enabled: true, port: 1 });
    await act(async () => expect(await overtaken).toBeNull());
    expect(result.current.sysproxy.value).toEqual({ enabled: false, port: 0 });
    expect(result.current.sysproxy.state).toEqual({ loaded: true, failed: false });
  });

  it("marks a failed read failed, keeps the loaded value, clears the mark with an event, and counts a command answered as not available as failed", async () => {
    shell.handle("tun_status", () => ({ enabled: true }));
    const { result } = renderHook(() => useTakeover("t"));
    await act(async () => void (await result.current.tun.read()));
    shell.handle("tun_status", () => {
      throw "controller down";
    });
    await act(async () => void (await result.current.tun.read()));
    expect(result.current.tun.value).toBe(true);
    expect(result.current.tun.state).toEqual({ loaded: true, failed: true });
    expect(result.current.tun.stateNow()).toEqual({ loaded: true, failed: true });
    expect(logLines()).toContain("[ipc] t tun failed: controller down");
    act(() => shell.emit("tun://status", false));
    expect(result.current.tun.value).toBe(false);
    expect(result.current.tun.state).toEqual({ loaded: true, failed: false });

    shell.remove();
    shell = installFakeShell();
    shell.handle("diag_log", () => null);
    shell.handle("sysproxy_status", () => {
      throw "Command sysproxy_status is not available yet";
    });
    const { result: fresh } = renderHook(() => useTakeover("u"));
    await act(async () => void (await fresh.current.sysproxy.read()));
    expect(fresh.current.sysproxy.state).toEqual({ loaded: false, failed: true });
  });
});

describe("useEngineStatus", () => {
  it("takes the status and mode events and hands each status on to the page", async () => {
    const heard: string[] = [];
    const { result } = renderHook(() => useEngineStatus("e", (s) => heard.push(s.state)));
    await settle();
    act(() => shell.emit("core://status", { state: "Running" }));
    act(() => shell.emit("core://mode", "global"));
    expect(result.current.core.value).toEqual({ state: "Running" });
    expect(result.current.mode.value).toBe("global");
    expect(heard).toEqual(["Running"]);
  });

  it("reads the outbound again at once when the mode or the selection changes while the engine runs", async () => {
    let node = "HK 01";
    let reads = 0;
    shell.handle("current_outbound", () => {
      reads += 1;
      return { mode: "rule", node, delay_ms: 80, chain: ["Proxy"] };
    });
    const { result } = renderHook(() => useEngineStatus("e"));
    await settle();
    // Not running: nothing to read.
    act(() => shell.emit("core://mode", "global"));
    act(() => shell.emit("proxy://selection-changed", null));
    await settle();
    expect(reads).toBe(0);
    act(() => shell.emit("core://status", { state: "Running", running: null }));
    node = "DIRECT";
    act(() => shell.emit("core://mode", "direct"));
    await settle();
    expect(result.current.mode.value).toBe("direct");
    expect(result.current.outbound.value).toEqual({ node: "DIRECT", delay_ms: 80 });
    node = "JP 02";
    act(() => shell.emit("proxy://selection-changed", null));
    await settle();
    expect(result.current.outbound.value).toEqual({ node: "JP 02", delay_ms: 80 });
    expect(reads).toBe(2);
  });

  const running: RunningConfig = {
    engine: "mihomo",
    profile_id: "p2",
    profile_revision: "abc",
    mode: "rule",
    mixed_port: 7890,
    controller_port: 9090,
    tun: true,
  };

  it("reads what the engine runs again when a status event, TUN or a profile switch cannot carry it", async () => {
    let reply: CoreStatus = { state: "Stopped", running: null };
    shell.handle("core_status", () => reply);
    const { result } = renderHook(() => useEngineStatus("e"));
    await act(() => result.current.core.read().then(() => undefined));
    expect(result.current.running).toBeNull();
    reply = { state: "Running", running };
    act(() => shell.emit("core://status", { state: "Running" }));
    await settle();
    expect(result.current.running).toEqual(running);
    reply = { state: "Running", running: { ...running, tun: false } };
    act(() => shell.emit("tun://status", false));
    await settle();
    expect(result.current.running?.tun).toBe(false);
    reply = { state: "Running", running: { ...running, profile_id: "p3" } };
    act(() => shell.emit("profile://switched", JSON.stringify("p3")));
    await settle();
    expect(result.current.running?.profile_id).toBe("p3");
    act(() => shell.emit("core://status", { state: "Crashed", message: "gone" }));
    expect(result.current.running).toBeNull();
  });

  const stored = { profileId: "p1", tun: false };
  it.each<[string, CoreStatus, { profileId: string | null; tun: boolean }]>([
    ["running: the engine's profile and TUN", { state: "Running", running }, { profileId: "p2", tun: true }],
    [
      "running, no profile known: the stored profile",
      { state: "Running", running: { ...running, profile_id: null } },
      { profileId: "p1", tun: true },
    ],
    ["running, value not read yet: the stored ones", { state: "Running" }, stored],
    ["starting with a stale value: the stored ones", { state: "Starting", running }, stored],
    ["stopped: the stored ones", { state: "Stopped", running: null }, stored],
  ])("shows %s", (_name, core, shown) => {
    expect(shownConfig(core, stored)).toEqual(shown);
  });
});

describe("useNoticeFeed", () => {
  it("keeps the newest revision whether the reply or the event comes last", async () => {
    const reply = deferred<unknown>();
    shell.handle("notification_snapshot", () => reply.promise);
    const { result } = renderHook(() => useNoticeFeed());
    await settle();
    act(() => shell.emit("app://notifications", { revision: 5, active: [], history: [], navigateTo: "logs" }));
    reply.resolve({ revision: 3, active: [], history: [], navigateTo: null });
    await settle();
    expect(result.current.revision).toBe(5);
    expect(result.current.navigateTo).toBe("logs");
    act(() =>
      shell.emit("app://notifications", JSON.stringify({ revision: 6, active: [], history: [], navigateTo: null })),
    );
    expect(result.current.revision).toBe(6);
  });
});

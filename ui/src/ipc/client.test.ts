import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ipcClient, type CoreStartError } from "./client";
import { installFakeShell, type FakeShell } from "./testing";

type AnyFn = (...args: unknown[]) => Promise<unknown>;
const member = (name: string) => (ipcClient as unknown as Record<string, AnyFn>)[name]!;

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell();
});
afterEach(() => shell.remove());

describe("ipcClient command wrappers", () => {
  it.each<[string, unknown[], string, Record<string, unknown>]>([
    ["importProfileUrl", ["https://x"], "import_profile_url", { url: "https://x", name: null }],
    ["updateOverride", ["o1", "a: 1"], "update_override", { id: "o1", content: "a: 1", name: null }],
    ["updateOverride", ["o1"], "update_override", { id: "o1", content: null, name: null }],
    [
      "setProcessRule",
      [undefined, "curl", "DIRECT"],
      "process_rule_set",
      { id: "", process: "curl", target: "DIRECT" },
    ],
    [
      "subscribeConnections",
      ["conn-page"],
      "subscribe_connections",
      { subscriber: "conn-page", includeProcesses: false },
    ],
    ["coreInstall", [], "core_install", {}],
    ["trafficStats", [], "traffic_stats", {}],
  ])("%s fills its defaults (%j)", async (name, args, command, payload) => {
    shell.handle(command, () => null);
    await member(name)(...args);
    expect(shell.calls).toEqual([{ cmd: command, args: payload }]);
  });

  it("reports the window's drag-and-drop events with the dropped paths, until released", async () => {
    const seen: unknown[] = [];
    const release = await ipcClient.onDragDrop((e) => seen.push(e));
    shell.emit("drag-drop://enter", { paths: [] });
    shell.emit("drag-drop://drop", { paths: ["/a.yaml", 7, "/b.conf"] });
    shell.emit("drag-drop://leave", null);
    await release();
    shell.emit("drag-drop://drop", { paths: ["/c.yaml"] });
    expect(seen).toEqual([
      { kind: "enter", paths: [] },
      { kind: "drop", paths: ["/a.yaml", "/b.conf"] },
      { kind: "leave", paths: [] },
    ]);
  });

  it("passes a command's error text through unchanged", async () => {
    shell.handle("set_lang", () => {
      throw "invalid lang: fr";
    });
    await expect(ipcClient.setLang("fr")).rejects.toBe("invalid lang: fr");
  });

  it("rejects when no native shell is present", async () => {
    shell.remove();
    await expect(ipcClient.coreStatus()).rejects.toBe("IPC bridge unavailable");
  });
});

describe("coreStart", () => {
  it("turns the start-failure object into an Error that keeps kind and port", async () => {
    shell.handle("core_start", () => {
      throw { kind: "startFailed", message: "port 7890 in use", port: 7890 };
    });
    const error = (await ipcClient.coreStart().catch((e: unknown) => e)) as CoreStartError;
    expect(error).toBeInstanceOf(Error);
    expect(error.message).toBe("port 7890 in use");
    expect(error.kind).toBe("startFailed");
    expect(error.port).toBe(7890);
  });

  it.each<[string, unknown]>([
    ["a text", "Core is starting"],
    ["an object without message", { kind: "other" }],
  ])("rethrows %s unchanged", async (_name, rejection) => {
    shell.handle("core_start", () => {
      throw rejection;
    });
    await expect(ipcClient.coreStart()).rejects.toEqual(rejection);
  });
});

describe("ipcClient event subscriptions", () => {
  const traffic = { up: 10, down: 20 };
  it.each<[string, string, unknown, unknown]>([
    ["onTraffic", "traffic://data", JSON.stringify(traffic), traffic],
    ["onTraffic", "traffic://data", traffic, traffic],
    ["onGoto", "ui://goto", "logs", "logs"],
    ["onProfileSwitched", "profile://switched", JSON.stringify("p1"), "p1"],
    ["onCoreStatus", "core://status", { state: "Running" }, { state: "Running" }],
    ["onTheme", "ui://theme", "dark", "dark"],
    // Payloads delivered as they arrive stay JSON text when sent as text.
    ["onTunStatus", "tun://status", '{"enabled":true}', '{"enabled":true}'],
    ["onFaultEvidenceUpdated", "sysproxy://fault-updated", null, null],
    ["onProxySelectionChanged", "proxy://selection-changed", null, null],
    ["onRuleSetsUpdated", "rulesets://updated", null, null],
  ])("%s on %s delivers %j as %j", async (name, event, sent, received) => {
    const handler = vi.fn();
    const unlisten = await (ipcClient as unknown as Record<string, (fn: unknown) => Promise<() => Promise<void>>>)[
      name
    ]!(handler);
    shell.emit(event, sent);
    expect(handler).toHaveBeenCalledTimes(1);
    expect(handler.mock.calls[0]![0]).toEqual(received);
    await unlisten();
    shell.emit(event, sent);
    expect(handler).toHaveBeenCalledTimes(1);
  });

  it("keeps other listeners when one of them throws", async () => {
    const spare = vi.fn();
    const un1 = await ipcClient.onLang(() => {
      throw new Error("boom");
    });
    const un2 = await ipcClient.onLang(spare);
    const reported = vi.fn();
    window.reportError = reported;
    shell.emit("ui://lang", "en");
    expect(spare).toHaveBeenCalledWith("en");
    expect(reported).toHaveBeenCalledWith(new Error("boom"));
    delete (window as { reportError?: unknown }).reportError;
    await un1();
    await un2();
  });
});

import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeShell, type FakeShell } from "../ipc/testing";
import { expectConsole } from "../testing/console";
import { NotificationProvider } from "../notices/NotificationProvider";
import { App } from "./App";
import { mountFrame, settle, shows, view } from "./frameTesting";
import { requestNavigation } from "./navigation";

let shell: FakeShell;
let snapshot: Record<string, unknown>;

beforeEach(() => {
  shell = installFakeShell();
  snapshot = { revision: 0, active: [], history: [], navigateTo: null };
  shell.handle("platform_capabilities", () => ({ app_update: false }));
  shell.handle("core_status", () => ({ state: "Running" }));
  shell.handle("coexist_detect", () => []);
  shell.handle("plugin:app|version", () => "0.15.8");
  shell.handle("list_profiles", () => [
    { id: "p1", name: "Home <b>lab</b>" },
    { id: "p2", name: "Work" },
  ]);
  shell.handle("active_profile_id", () => "p1");
  shell.handle("get_engine_config", () => ({ engine: "singbox", mixed_port: 7890 }));
  shell.handle("core_binary_info_for", () => ({ path: "/x", source: "data", version: "sing-box version 1.11.4" }));
  shell.handle("get_ui_settings", () => ({ theme: "light", lang: "en" }));
  shell.handle("notification_snapshot", () => snapshot);
  shell.handle("notification_ack_navigation", () => null);
  shell.handle("notification_publish", () => "n");
  shell.handle("notification_resolve", () => null);
  // The Overview's own reads.
  shell.handle("sysproxy_status", () => ({ enabled: false, port: 0 }));
  shell.handle("tun_status", () => ({ enabled: false, ready: true, core_running: true }));
  shell.handle("core_mode", () => "rule");
  shell.handle("current_outbound", () => ({ mode: "rule", node: "n", delay_ms: 0, chain: [] }));
  shell.handle("traffic_history", () => []);
  for (const c of ["subscribe_traffic", "subscribe_connections", "unsubscribe_traffic", "unsubscribe_connections"])
    shell.handle(c, () => null);
});
afterEach(async () => {
  cleanup();
  // The Overview leaves the traffic streams right after it unmounts: the shell is still there.
  await new Promise((resolve) => setTimeout(resolve, 0));
  shell.remove();
  history.replaceState(null, "", "/");
});

const mount = (search = "") => mountFrame(App, NotificationProvider, search);
const selectedTab = () => document.querySelector('[role="tab"][aria-selected="true"]')?.textContent ?? null;
const footer = () => document.querySelector(".vl-system-foot")!.textContent;

describe("App shell", () => {
  it("starts on the requested page and keeps the Settings section on a navigation click", async () => {
    await mount("?goto=settings");
    await shows("settings");
    expect(selectedTab()).toBe("Logs & updates");
    fireEvent.click(screen.getByRole("tab", { name: "General" }));
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    await shows("settings");
    expect(selectedTab()).toBe("General");
  });

  it("shows home for a start page that is no page id, and the monitor tabs for monitor pages", async () => {
    await mount("?goto=bogus");
    expect(view()).toBe("vl-view-home");
    fireEvent.click(screen.getByRole("button", { name: "Monitor" }));
    await shows("connections");
    expect(selectedTab()).toBe("Connections");
    expect(screen.getByRole("button", { name: "Monitor" }).getAttribute("aria-current")).toBe("page");
  });

  it("reads engine state, engine version, port and app version in the footer, and the profile name as text", async () => {
    await mount();
    expect(footer()).toBe("running · sing-box 1.11.4 · :7890Velmoran v0.15.8");
    expect(screen.getByText("Home <b>lab</b>")).toBeTruthy();
    expect(document.querySelector(".vl-dot")!.className).toBe("vl-dot ok");
  });

  it("drops the status reply once a status event has arrived", async () => {
    let answer: (v: unknown) => void = () => {};
    shell.handle("core_status", () => new Promise((r) => (answer = r)));
    await mount();
    act(() => shell.emit("core://status", { state: "Crashed", message: "exit 2" }));
    answer({ state: "Running" });
    await settle();
    expect(footer()!.startsWith("Core error · sing-box 1.11.4")).toBe(true);
  });

  it("follows page requests: bare ids, JSON requests with sections and rule controls", async () => {
    await mount();
    act(() => window.dispatchEvent(new CustomEvent("vl:goto", { detail: "logs" })));
    await shows("logs");
    act(() =>
      window.dispatchEvent(
        new CustomEvent("vl:goto", {
          detail: JSON.stringify({ page: "settings", settingSection: "appearance", control: "mixed-port" }),
        }),
      ),
    );
    await shows("settings");
    expect(selectedTab()).toBe("General");
    act(() => requestNavigation({ page: "profiles", control: "vl-user-rule" }));
    await shows("profiles");
    expect(selectedTab()).toBe("Routing rules");
    act(() => shell.emit("ui://goto", "profiles"));
    expect(selectedTab()).toBe("Sources");
    act(() => requestNavigation({ page: "profiles", control: "vl-import-profile" }));
    expect(selectedTab()).toBe("Sources");
    act(() => window.dispatchEvent(new CustomEvent("vl:goto", { detail: "nowhere" })));
    expect(view()).toBe("vl-view-profiles");
  });

  it("focuses the requested element on the next frame", async () => {
    await mount();
    const target = document.createElement("input");
    target.id = "vl-check-dns_direct";
    document.body.append(target);
    act(() => requestNavigation({ page: "diagnostics", checkId: "dns_direct" }));
    await shows("diagnostics");
    await settle();
    expect(document.activeElement).toBe(target);
    target.remove();
  });

  it("follows a notice's pending navigation once and acknowledges it", async () => {
    snapshot = {
      ...snapshot,
      revision: 3,
      navigateTo: JSON.stringify({ page: "diagnostics", checkId: "first-problem" }),
    };
    await mount();
    await shows("diagnostics");
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    act(() => shell.emit("app://notifications", { ...snapshot, revision: 4 }));
    act(() => shell.emit("app://notifications", { ...snapshot, revision: 2, navigateTo: "logs" }));
    await settle();
    expect(view()).toBe("vl-view-home");
    expect(shell.callsOf("notification_ack_navigation")).toHaveLength(1);
  });

  it("reports a capabilities failure as an error notice of its source", async () => {
    shell.handle("platform_capabilities", () => {
      throw "capabilities unavailable";
    });
    await mount();
    const notices = shell.callsOf("notification_publish").map((a) => a.notice as Record<string, unknown>);
    expect(notices).toContainEqual(
      expect.objectContaining({
        kind: "error",
        source: "platform-capabilities",
        details: "capabilities unavailable",
        actions: ["diagnostics"],
      }),
    );
  });

  // Every native command is built: a read that answers "not available yet" is a fault like any
  // other, not a command to wait for.
  it("reports a read answered as not available like any failed read", async () => {
    for (const cmd of ["platform_capabilities", "get_ui_settings", "get_engine_config"]) {
      shell.handle(cmd, () => {
        throw `Command ${cmd} is not available yet`;
      });
    }
    expectConsole("error", "home engine failed Command get_engine_config is not available yet");
    await mount();
    const sources = shell.callsOf("notification_publish").map((a) => (a.notice as Record<string, unknown>).source);
    expect(sources).toEqual(expect.arrayContaining(["platform-capabilities", "app-settings-read"]));
  });

  it("draws the word mark's glyph from the packaged image and heads every placeholder page with the kit's heading", async () => {
    await mount();
    const glyph = document.querySelector<HTMLElement>(".vl-wordmark > .vl-logo-glyph")!;
    expect(glyph.style.maskImage).toMatch(/^url\(".*logo-glyph[^"]*\.png[^"]*"\)$/);
    for (const [nav, page, heading] of [
      ["Connect", "home", "Overview"],
      ["Nodes", "proxies", "Nodes"],
      ["Monitor", "connections", "Connections"],
      ["Settings", "settings", "General"],
    ] as const) {
      fireEvent.click(screen.getByRole("button", { name: nav }));
      await shows(page);
      const head = document.querySelector(".vl-page-content .vl-page-head .vl-page-heading > h1");
      expect(head?.textContent).toBe(heading);
    }
    // The configuration page opens on its sources view.
    fireEvent.click(screen.getByRole("button", { name: "Configuration" }));
    await shows("profiles");
    expect(document.querySelector(".vl-page-content .vl-profiles-page .vl-config-hint")?.textContent).toBe(
      "Manage subscriptions, local files and scheduled updates.",
    );
  });
});

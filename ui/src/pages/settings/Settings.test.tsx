import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setLanguage } from "../../i18n";
import { installFakeShell, type FakeShell } from "../../ipc/testing";
import { Settings } from "./Settings";

let shell: FakeShell;
let engine: Record<string, unknown>;

beforeEach(() => {
  setLanguage("en");
  shell = installFakeShell();
  engine = { engine: "mihomo", mixed_port: 7890, allow_lan: false, proxy_bypass: [] };
  shell.handle("get_engine_config", () => engine);
  shell.handle("core_binary_info_for", () => ({ path: "/x", source: "data", version: "v1.19.0" }));
  shell.handle("get_ui_settings", () => ({
    theme: "dark",
    lang: "en",
    lightweight_close: false,
    deep_link_import_confirm: true,
  }));
  shell.handle("get_activity_reporting", () => true);
  shell.handle("autostart_status", () => false);
  shell.handle("tun_status", () => false);
  shell.handle("logs_settings", () => ({ save_enabled: true, retention_days: 7 }));
  shell.handle("update_settings_get", () => ({ auto_check: true, auto_download: false }));
  shell.handle("update_state_get", () => null);
  shell.handle("get_dns_settings", () => ({
    mode: "custom",
    proxy_nameservers: ["a"],
    direct_nameservers: ["b", "c"],
    bootstrap_nameservers: [],
  }));
  shell.handle("plugin:app|version", () => "0.15.8");
  shell.handle("core_status", () => ({ state: "Stopped" }));
});
afterEach(() => {
  cleanup();
  shell.remove();
});

const settle = () => act(() => new Promise((r) => setTimeout(r, 30)));
const published = () => shell.callsOf("notification_publish").map((a) => a.notice as Record<string, unknown>);

async function mount(
  section: "general" | "network" | "app",
  capabilities: Record<string, boolean> = { app_update: true },
) {
  render(<Settings section={section} capabilities={capabilities} focusTarget={null} />);
  await settle();
  await settle();
}

async function pickEngine(label: string) {
  fireEvent.click(screen.getByRole("combobox", { name: "Core engine" }));
  await act(async () => {});
  const option = screen.getByRole("option", { name: label });
  act(() => option.focus());
  fireEvent.keyDown(option, { key: "Enter" });
  await settle();
  await settle();
}

describe("settings engine row", () => {
  let core: string;
  let installed: Set<string>;
  beforeEach(() => {
    core = "Stopped";
    installed = new Set(["mihomo"]);
    shell.handle("core_status", () => ({ state: core }));
    shell.handle("core_binary_info_for", ({ engine: e }) =>
      installed.has(String(e))
        ? { path: `/x/${e}`, source: "data", version: `${e} v1` }
        : { path: "", source: "missing", version: "" },
    );
    shell.handle("engine_preflight", () => null);
    shell.handle("set_engine", ({ engine: e }) => {
      engine = { ...engine, engine: e };
      return null;
    });
  });

  it("downloads a missing engine, then activates it on a stopped core without asking", async () => {
    shell.handle("core_install", ({ engine: e }) => {
      installed.add(String(e));
      return { path: "/x/sing-box", source: "data", version: "sing-box v1" };
    });
    await mount("network");
    expect(document.getElementById("vl-core-download")).toBeNull();
    await pickEngine("sing-box");
    expect(shell.callsOf("engine_preflight")).toEqual([]);
    expect(screen.getByText("Core sing-box not installed — click Download")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Download core" }));
    await settle();
    await settle();
    expect(shell.callsOf("core_install")).toEqual([{ engine: "singbox" }]);
    expect(shell.callsOf("set_engine")).toEqual([{ engine: "singbox" }]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("says in plain words that a download failed and offers to keep the engine or try again", async () => {
    let failing = true;
    shell.handle("core_install", ({ engine: e }) => {
      if (failing) throw "All download mirrors failed: https://github.com/x: Could not resolve host: github.com";
      installed.add(String(e));
      return { path: "/x/sing-box", source: "data", version: "sing-box v1" };
    });
    await mount("network");
    await pickEngine("sing-box");
    const download = async (name: string) => {
      fireEvent.click(screen.getByRole("button", { name }));
      await settle();
      await settle();
    };
    await download("Download core");
    const row = document.getElementById("vl-core-download")!;
    expect(row.textContent).toContain("sing-box could not be downloaded, so the core stays mihomo.");
    expect(row.textContent).toContain("Keep mihomo, or retry the download. The notice holds the details.");
    expect(row.textContent).not.toContain("mirrors");
    // Keeping mihomo ends the pick: the select shows the configured engine and no download row.
    fireEvent.click(screen.getByRole("button", { name: "Keep mihomo" }));
    await settle();
    expect(screen.getByRole("combobox", { name: "Core engine" }).textContent).toContain("mihomo");
    expect(document.getElementById("vl-core-download")).toBeNull();
    // Picked again, the download is offered afresh; after another failure the retry installs and activates.
    await pickEngine("sing-box");
    await download("Download core");
    failing = false;
    await download("Retry download");
    expect(shell.callsOf("core_install")).toEqual([
      { engine: "singbox" },
      { engine: "singbox" },
      { engine: "singbox" },
    ]);
    expect(shell.callsOf("set_engine")).toEqual([{ engine: "singbox" }]);
    expect(document.querySelector(".vl-core-download-failed")).toBeNull();
  });

  it("checks an installed engine and asks before restarting a running core", async () => {
    core = "Running";
    installed.add("singbox");
    await mount("network");
    await pickEngine("sing-box");
    expect(shell.callsOf("engine_preflight")).toEqual([{ engine: "singbox" }]);
    expect(screen.getByText("Ready — click to activate sing-box")).toBeTruthy();
    expect(
      screen.getByText("Applying restarts the running core and may briefly interrupt existing connections."),
    ).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Enable" }));
    await settle();
    const dialog = screen.getByRole("dialog");
    expect(dialog.textContent).toContain("Restart the running core to switch to sing-box?");
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await settle();
    expect(shell.callsOf("set_engine")).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Enable" }));
    await settle();
    const confirm = screen
      .getAllByRole("button", { name: "Enable" })
      .find((b) => screen.getByRole("dialog").contains(b))!;
    fireEvent.click(confirm);
    await settle();
    await settle();
    expect(shell.callsOf("set_engine")).toEqual([{ engine: "singbox" }]);
  });

  it("says why the configuration cannot switch and offers no activation", async () => {
    installed.add("singbox");
    shell.handle("engine_preflight", () => {
      throw "sing-box direct DNS must use an IP address to avoid resolution loops";
    });
    await mount("network");
    await pickEngine("sing-box");
    expect(screen.getByText("Current configuration cannot switch to sing-box")).toBeTruthy();
    expect(screen.getByText("sing-box direct DNS must use an IP address to avoid resolution loops")).toBeTruthy();
    expect(screen.getByText("Unavailable")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Enable" })).toBeNull();
  });
});

describe("settings page", () => {
  it("refuses a port outside 1024–65535 without sending it and applies a trimmed one", async () => {
    shell.handle("set_mixed_port", ({ port }) => {
      engine = { ...engine, mixed_port: port };
      return null;
    });
    await mount("network");
    expect(screen.getByText("DNS resolution").closest("[role=group]")?.textContent).toContain("(3)");
    fireEvent.click(screen.getByRole("button", { name: /Mixed listen port|Proxy port/ }));
    const input = document.getElementById("mixed-port") as HTMLInputElement;
    for (const bad of ["80", "65536", "7890.5", "0x1f90"]) {
      fireEvent.change(input, { target: { value: bad } });
      fireEvent.keyDown(input, { key: "Enter" });
      await settle();
    }
    expect(shell.callsOf("set_mixed_port")).toEqual([]);
    expect(document.getElementById("mixed-port-help")?.textContent).toBe("Port must be an integer in 1024–65535");
    fireEvent.change(input, { target: { value: " 7999 " } });
    fireEvent.keyDown(input, { key: "Enter" });
    await settle();
    expect(shell.callsOf("set_mixed_port")).toEqual([{ port: 7999 }]);
    expect(document.getElementById("mixed-port")).toBeNull();
  });

  it("shows the stored theme again after a failed theme change", async () => {
    shell.handle("set_theme", () => {
      throw "Save failed: disk full";
    });
    await mount("general");
    const loads = shell.callsOf("get_ui_settings").length;
    fireEvent.click(screen.getByRole("combobox", { name: "Theme" }));
    await act(async () => {});
    const option = screen.getByRole("option", { name: "Light" });
    act(() => option.focus());
    fireEvent.keyDown(option, { key: "Enter" });
    await settle();
    await settle();
    expect(shell.callsOf("set_theme")).toEqual([{ theme: "light" }]);
    expect(shell.callsOf("get_ui_settings").length).toBe(loads + 1);
    expect(screen.getByRole("combobox", { name: "Theme" }).textContent).toContain("Dark");
  });

  it.each([
    { answer: () => "0.15.8", shown: "v0.15.8", notices: [] },
    {
      answer: () => {
        throw "bundle unreadable";
      },
      shown: "—",
      notices: [{ kind: "error", source: "app-version-read", details: "bundle unreadable" }],
    },
  ])("shows the application's version as $shown", async ({ answer, shown, notices }) => {
    shell.handle("plugin:app|version", answer);
    await mount("app");
    const row = screen.getByText("App version").closest(".vl-setting-row")!;
    expect(row.querySelector(".vl-mono")?.textContent).toBe(shown);
    expect(published().filter((n) => n.source === "app-version-read")).toEqual(
      notices.map((n) => expect.objectContaining(n)),
    );
  });

  it("names a timed-out update check in words and shows a found version", async () => {
    shell.handle("update_check_now", () => {
      throw "UPDATE_CHECK_TIMEOUT";
    });
    await mount("app");
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    await settle();
    expect(published().at(-1)).toMatchObject({
      kind: "error",
      source: "update-check",
      details: "Check timed out. Check your connection and try again",
    });
    shell.handle("update_check_now", () => "0.16.0");
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    await settle();
    expect(document.getElementById("vl-update-status")?.textContent).toContain("New version v0.16.0 available");
    expect(screen.getByRole("button", { name: "Download & install" })).toBeTruthy();
  });

  it("shows the Linux rows only on Linux: the TUN authorization and a WireGuard switch locked while TUN is on", async () => {
    const agent = Object.getOwnPropertyDescriptor(window.navigator, "userAgent");
    const setAgent = (value: string) =>
      Object.defineProperty(window.navigator, "userAgent", { value, configurable: true });
    try {
      setAgent("Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15");
      shell.handle("tun_status", () => ({ enabled: false, ready: true, core_running: false }));
      render(<Settings section="network" capabilities={{ tun: true }} focusTarget={null} />);
      await settle();
      expect(document.getElementById("vl-tun-state")).toBeNull();
      expect(document.getElementById("vl-wireguard-coexist")).toBeNull();
      cleanup();

      setAgent("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15");
      shell.handle("set_linux_wireguard_coexist", () => {
        throw "Linux WireGuard coexistence is not supported on this platform";
      });
      await mount("network", { tun: true });
      expect(document.getElementById("vl-tun-state")?.textContent).toContain(
        "Network service installed; the system requests authorization when enabling TUN",
      );
      const row = document.getElementById("vl-wireguard-coexist")!;
      expect(row.textContent).toContain(
        "Keep a connected WireGuard split tunnel with fixed endpoints when enabling TUN",
      );
      const loads = shell.callsOf("get_engine_config").length;
      fireEvent.click(row.querySelector("button")!);
      await settle();
      await settle();
      expect(shell.callsOf("set_linux_wireguard_coexist")).toEqual([{ enabled: true }]);
      expect(shell.callsOf("get_engine_config").length).toBe(loads + 1);
      cleanup();

      shell.handle("tun_status", () => ({ enabled: true, ready: false, core_running: true }));
      await mount("network", { tun: true });
      expect(document.getElementById("vl-tun-state")?.textContent).toContain("Linux network service is not installed");
      const locked = document.getElementById("vl-wireguard-coexist")!;
      expect(locked.textContent).toContain("Turn off TUN to change this setting");
      expect((locked.querySelector("button") as HTMLButtonElement).disabled).toBe(true);
    } finally {
      if (agent) Object.defineProperty(window.navigator, "userAgent", agent);
      else delete (window.navigator as { userAgent?: string }).userAgent;
    }
  });
});

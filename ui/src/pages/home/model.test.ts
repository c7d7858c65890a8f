import { describe, expect, it } from "vitest";
import {
  axisLabels,
  chartPath,
  chartScale,
  guideStep,
  headlineKey,
  hintKey,
  pulsePath,
  takeoverState,
  terminalCommand,
  type Facts,
  type StateKey,
} from "./model";

const ALL: StateKey[] = ["profiles", "active", "core", "proxy", "tun", "mode", "engine", "outbound"];

function facts(over: Partial<Facts> = {}): Facts {
  return {
    capabilities: { system_proxy: true, tun: true },
    engineLoaded: true,
    engineName: "mihomo",
    coreInstalled: true,
    mixedPort: 7897,
    profileIds: ["p"],
    activeId: "p",
    coreState: "Running",
    coreLoaded: true,
    sysproxy: false,
    tun: false,
    loaded: new Set(ALL),
    failed: new Set(),
    firstConnection: "pending",
    ...over,
  };
}

describe("the first-connection guide", () => {
  it.each<[string, Partial<Facts>, string | null]>([
    ["no source shows import even before the page is ready", { activeId: null, loaded: new Set(["active"]) }, "import"],
    ["not ready: no step", { loaded: new Set(["active", "profiles"]) }, null],
    ["capabilities unknown: no step", { capabilities: null }, null],
    ["setup complete: the guide is hidden", { firstConnection: "complete" }, null],
    ["no state stored: hidden", { firstConnection: null }, null],
    ["engine starting", { coreState: "Starting" }, "start"],
    ["engine stopped and installed", { coreState: "Stopped" }, "start"],
    ["engine crashed and not installed", { coreState: "Crashed", coreInstalled: false }, "download"],
    ["running, nothing taken over", {}, "takeover"],
    ["running, system proxy on", { sysproxy: true }, "verify"],
    ["running, TUN on", { tun: true }, "verify"],
    ["neither takeover available: straight to verify", { capabilities: { system_proxy: false, tun: false } }, "verify"],
  ])("%s", (_, over, step) => {
    expect(guideStep(facts(over))).toBe(step);
  });
});

describe("the headline and its hint", () => {
  it.each<[string, Partial<Facts>, string, string | null]>([
    ["a failed read before ready", { failed: new Set(["tun"]) }, "home.stateReadFailed", "home.stateReadHint"],
    ["pending reads", { loaded: new Set(["active", "profiles"]) }, "home.statePending", "home.statePendingHint"],
    ["starting", { coreState: "Starting" }, "home.coreStarting", null],
    [
      "taking over, engine stopped",
      { coreState: "Stopped", sysproxy: true, firstConnection: "complete" },
      "home.takeoverCoreStopped",
      "studio.coreUnavailable",
    ],
    ["TUN and proxy", { tun: true, sysproxy: true }, "home.tunAndSysproxyOn", null],
    [
      "TUN without engine: the takeover row comes first",
      { tun: true, coreState: "Crashed", firstConnection: "complete" },
      "home.takeoverCoreStopped",
      "studio.coreUnavailable",
    ],
    ["system proxy", { sysproxy: true }, "home.sysproxyOn", null],
    ["standby", {}, "home.sysproxyOff", "studio.enableHint"],
    [
      "explicit mode running",
      { capabilities: { system_proxy: false, tun: false } },
      "linux.explicitOn",
      "linux.explicitHint",
    ],
    [
      "active profile not in the list",
      { profileIds: ["other"], sysproxy: true, coreState: "Stopped", firstConnection: "complete" },
      "home.takeoverCoreStopped",
      "studio.noSource",
    ],
  ])("%s", (_, over, headline, hint) => {
    const f = facts(over);
    expect(headlineKey(f).key).toBe(headline);
    expect(hintKey(f, guideStep(f))?.key ?? null).toBe(hint);
  });

  it("puts the mixed port into the explicit-mode hint", () => {
    const f = facts({ capabilities: { system_proxy: false, tun: false }, mixedPort: 7890 });
    expect(hintKey(f, null)).toEqual({ key: "linux.explicitHint", vars: { port: "7890" }, kind: "plain" });
    expect(hintKey({ ...f, mixedPort: null }, null)?.vars).toEqual({ port: "—" });
  });

  it("shows no hint beside the guided import, download or start", () => {
    expect(hintKey(facts({ coreState: "Stopped" }), "start")).toBeNull();
  });
});

describe("the takeover state of this computer", () => {
  it.each<[Partial<Facts>, string, string | null]>([
    [{ sysproxy: true, coreState: "Stopped" }, "bad", "home.takeoverCoreStopped"],
    [{}, "warn", "home.linkStandby"],
    [{ tun: true }, "ok", null],
    [{ coreState: "Stopped" }, "idle", null],
    [{ capabilities: { system_proxy: false, tun: true } }, "idle", null],
    [{ loaded: new Set<StateKey>(["profiles", "active", "core"]) }, "idle", null],
  ])("%o", (over, state, text) => {
    expect(takeoverState(facts(over))).toEqual({ state, textKey: text });
  });
});

describe("the traffic chart", () => {
  it("scales to a round number of KB/s", () => {
    expect(chartScale([])).toBe(1024);
    expect(chartScale([{ up: 1500, down: 10 }])).toBe(2048);
    expect(chartScale([{ up: 0, down: 35 * 1024 }])).toBe(40 * 1024);
    expect(axisLabels(2048)).toEqual(["2", "1.3", "0.67", "0"]);
  });

  it("draws nothing below two samples and puts the newest at the right edge", () => {
    expect(chartPath([5], 1024)).toBe("");
    const d = chartPath([0, 1024], 1024);
    expect(d.startsWith("M634.62 116 C")).toBe(true);
    expect(d.endsWith(" 640 6")).toBe(true);
  });

  it("draws a heartbeat only where the line is wide enough", () => {
    expect(pulsePath(40)).toBe("M0 14 L40 14");
    expect(pulsePath(100)).toContain("L48.8 3.5");
  });
});

describe("the terminal proxy commands", () => {
  it.each([
    ["posix", "export https_proxy=http://127.0.0.1:7 http_proxy=http://127.0.0.1:7 all_proxy=socks5://127.0.0.1:7"],
    [
      "fish",
      "set -gx https_proxy http://127.0.0.1:7; set -gx http_proxy http://127.0.0.1:7; set -gx all_proxy socks5://127.0.0.1:7",
    ],
    [
      "powershell",
      '$env:HTTPS_PROXY="http://127.0.0.1:7"; $env:HTTP_PROXY="http://127.0.0.1:7"; $env:ALL_PROXY="socks5://127.0.0.1:7"',
    ],
    [
      "cmd",
      "set https_proxy=http://127.0.0.1:7 && set http_proxy=http://127.0.0.1:7 && set all_proxy=socks5://127.0.0.1:7",
    ],
  ] as const)("%s", (shell, command) => {
    expect(terminalCommand(shell, 7)).toBe(command);
  });
});

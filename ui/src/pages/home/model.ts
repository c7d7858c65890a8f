// The Overview's state as plain data, and what it derives from it: the guide step of the
// first-connection setup, the headline and its hint, the takeover state of the connection path,
// the traffic chart's geometry and the terminal proxy commands. No React here.
import type { CoreState, PlatformCapabilities } from "../../ipc/client";

export type GuideStep = "import" | "download" | "start" | "takeover" | "verify";

/** The state keys whose reads are tracked one by one. */
export const STATE_KEYS = ["profiles", "active", "core", "proxy", "tun", "mode", "engine", "outbound"] as const;
export type StateKey = (typeof STATE_KEYS)[number];

export { FIRST_CONNECTION_KEY } from "../profiles/model";
export type FirstConnection = "pending" | "complete" | null;

export const MAX_SAMPLES = 120;
/** The path is marked transferring while traffic was seen this recently. */
export const TRANSFER_WINDOW_MS = 4000;

export interface Facts {
  capabilities: PlatformCapabilities | null;
  engineLoaded: boolean;
  engineName: string | null;
  coreInstalled: boolean;
  mixedPort: number | null;
  profileIds: string[];
  activeId: string | null;
  coreState: CoreState;
  coreLoaded: boolean;
  sysproxy: boolean;
  tun: boolean;
  loaded: ReadonlySet<StateKey>;
  failed: ReadonlySet<StateKey>;
  firstConnection: FirstConnection;
}

const READY_KEYS: readonly StateKey[] = ["profiles", "active", "core", "proxy", "tun"];

export const isReady = (f: Facts): boolean => READY_KEYS.every((k) => f.loaded.has(k) && !f.failed.has(k));
export const isLive = (f: Facts): boolean => f.coreState === "Running" || f.coreState === "Starting";
export const isTakingOver = (f: Facts): boolean => f.sysproxy || f.tun;
export const hasNoSource = (f: Facts): boolean => f.loaded.has("active") && !f.failed.has("active") && !f.activeId;
export const isExplicitMode = (f: Facts): boolean => f.capabilities !== null && f.capabilities.system_proxy !== true;
export const anyReadFailed = (f: Facts): boolean => f.failed.size > 0;

/** "sing-box" for the stored "singbox", "mihomo" for any other loaded value. */
export const engineDisplayName = (engine: string | null | undefined): string | null =>
  engine == null ? null : engine === "singbox" ? "sing-box" : "mihomo";

/** The step the first-connection guide shows, or null when it is hidden. */
export function guideStep(f: Facts): GuideStep | null {
  if (hasNoSource(f)) return "import";
  if (!isReady(f) || f.capabilities === null || !f.engineLoaded) return null;
  if (!f.activeId) return "import";
  if (f.firstConnection !== "pending") return null;
  if (f.coreState === "Starting") return "start";
  if (f.coreState !== "Running") return f.coreInstalled ? "start" : "download";
  const canTakeOver = f.capabilities.system_proxy === true || f.capabilities.tun === true;
  if (canTakeOver && !isTakingOver(f)) return "takeover";
  return "verify";
}

/** The text key of the headline, and its placeholders. */
export function headlineKey(f: Facts): { key: string; vars?: Record<string, string> } {
  const ready = isReady(f);
  if (!ready && anyReadFailed(f)) return { key: "home.stateReadFailed" };
  if (!ready) return { key: "home.statePending" };
  if (f.coreState === "Starting") return { key: "home.coreStarting" };
  const live = isLive(f);
  if (!live && isTakingOver(f)) return { key: "home.takeoverCoreStopped" };
  if (isExplicitMode(f) && !f.tun) return { key: f.coreState === "Running" ? "linux.explicitOn" : "linux.explicitOff" };
  if (f.tun) {
    if (!live) return { key: "home.tunCoreStopped" };
    return { key: f.sysproxy ? "home.tunAndSysproxyOn" : "home.tunOn" };
  }
  if (f.sysproxy) return { key: "home.sysproxyOn" };
  return { key: "home.sysproxyOff" };
}

export type HintKind = "retry" | "plain";

/** The hint under the headline, or null when none is shown. */
export function hintKey(
  f: Facts,
  step: GuideStep | null,
): { key: string; vars?: Record<string, string>; kind: HintKind } | null {
  const failed = anyReadFailed(f);
  const ready = isReady(f);
  const live = isLive(f);
  const explicitTunOff = isExplicitMode(f) && !f.tun;
  const guided = step === "import" || step === "download" || step === "start";
  const shown = failed || (!guided && (!ready || !f.activeId || !live || !isTakingOver(f) || explicitTunOff));
  if (!shown) return null;
  if (failed) return { key: "home.stateReadHint", kind: "retry" };
  if (!ready) return { key: "home.statePendingHint", kind: "plain" };
  if (!f.activeId || !f.profileIds.includes(f.activeId)) return { key: "studio.noSource", kind: "plain" };
  if (explicitTunOff) {
    return {
      key: "linux.explicitHint",
      vars: { port: f.mixedPort != null ? String(f.mixedPort) : "—" },
      kind: "plain",
    };
  }
  if (!live && isTakingOver(f)) return { key: "studio.coreUnavailable", kind: "plain" };
  if (f.tun && f.sysproxy) return { key: "studio.bothHint", kind: "plain" };
  if (f.tun) return { key: "studio.tunHint", kind: "plain" };
  if (f.sysproxy) return { key: "studio.proxyHint", kind: "plain" };
  return { key: "studio.enableHint", kind: "plain" };
}

export type TakeoverState = "ok" | "warn" | "bad" | "idle";

/** The takeover state of "This computer" on the path, with the text shown for warn and bad. */
export function takeoverState(f: Facts): { state: TakeoverState; textKey: string | null } {
  const ready = isReady(f);
  if (!ready || !f.loaded.has("proxy") || !f.loaded.has("tun")) return { state: "idle", textKey: null };
  const live = isLive(f);
  const taking = isTakingOver(f);
  const explicit = isExplicitMode(f);
  let state: TakeoverState = "idle";
  if (taking && !live) state = "bad";
  else if (live && !taking && !explicit) state = "warn";
  else if (taking) state = "ok";
  if (state !== "warn" && state !== "bad") return { state, textKey: null };
  let textKey: string;
  if (state === "bad") textKey = "home.takeoverCoreStopped";
  else if (f.sysproxy && f.tun) textKey = "home.linkBothOn";
  else if (f.tun) textKey = "home.linkTun";
  else if (f.sysproxy) textKey = "home.sysproxy";
  else if (explicit) textKey = "home.manualTakeover";
  else textKey = "home.linkStandby";
  return { state, textKey };
}

/** The status word of the engine. */
export function coreWordKey(state: CoreState): string {
  switch (state) {
    case "Running":
      return "home.coreRunning";
    case "Starting":
      return "home.coreStarting";
    case "Crashed":
      return "home.coreCrashedShort";
    default:
      return "home.coreStopped";
  }
}

export const dotOf = (state: CoreState, live: boolean): "ok" | "bad" | "idle" =>
  state === "Crashed" ? "bad" : live ? "ok" : "idle";

export interface Sample {
  up: number;
  down: number;
}

/** The samples kept: the last 120. */
export const keepSamples = (samples: readonly Sample[]): Sample[] => samples.slice(-MAX_SAMPLES);

/** A finite, non-negative number, else null. */
export const finiteOrNull = (value: unknown): number | null =>
  typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : null;

// The chart: 640 x 120, the newest sample at the right edge.
export const CHART_WIDTH = 640;
export const CHART_HEIGHT = 120;
export const GRID_YS = [6, 42.7, 79.3, 116] as const;

/** The top of the scale in bytes per second: a round number of KB/s at or above the largest value. */
export function chartScale(samples: readonly Sample[]): number {
  let m = 1024;
  for (const s of samples) m = Math.max(m, s.up, s.down);
  const k = m / 1024;
  const step = 10 ** Math.floor(Math.log10(k));
  return Math.ceil(k / step) * step * 1024;
}

/** The SVG path of one direction, or "" with fewer than 2 samples. */
export function chartPath(values: readonly number[], top: number): string {
  if (values.length < 2) return "";
  const step = CHART_WIDTH / (MAX_SAMPLES - 1);
  const offset = CHART_WIDTH - (values.length - 1) * step;
  const pt = (v: number, i: number): [number, number] => [offset + i * step, CHART_HEIGHT - (v / top) * 110 - 4];
  const r = (n: number) => Math.round(n * 100) / 100;
  let [x0, y0] = pt(values[0]!, 0);
  let d = `M${r(x0)} ${r(y0)}`;
  for (let i = 1; i < values.length; i++) {
    const [x1, y1] = pt(values[i]!, i);
    const mx = (x0 + x1) / 2;
    d += ` C${r(mx)} ${r(y0)} ${r(mx)} ${r(y1)} ${r(x1)} ${r(y1)}`;
    [x0, y0] = [x1, y1];
  }
  return d;
}

/** KB/s in compact English notation with at most two significant digits. */
export const kbLabel = (bytesPerSecond: number): string =>
  new Intl.NumberFormat("en", { notation: "compact", maximumSignificantDigits: 2 }).format(bytesPerSecond / 1024);

/** The axis labels from the top: u, 2/3 u, 1/3 u, 0. */
export const axisLabels = (top: number): string[] => [top, (top * 2) / 3, top / 3, 0].map(kbLabel);

/** The heartbeat line of a pulse connector of width w (a straight line below 44). */
export function pulsePath(width: number): string {
  if (width < 44) return `M0 14 L${width} 14`;
  const c = width / 2;
  const pts: [number, number][] = [
    [-13, 14],
    [-10.5, 11.8],
    [-8.2, 14],
    [-5.5, 14],
    [-3.8, 17.2],
    [-1.2, 3.5],
    [1.4, 22.5],
    [3.6, 14],
    [6.2, 14],
    [8.5, 11.8],
    [11, 14],
  ];
  const r = (n: number) => Math.round(n * 100) / 100;
  return `M0 14 ${pts.map(([dx, y]) => `L${r(c + dx)} ${y}`).join(" ")} L${r(width)} 14`;
}

export type TerminalShell = "posix" | "fish" | "powershell" | "cmd";
export const TERMINAL_SHELLS: readonly TerminalShell[] = ["posix", "fish", "powershell", "cmd"];
export const TERMINAL_SHELL_KEY = "vl-terminal-shell";
export const SHELL_LABELS: Readonly<Record<TerminalShell, string>> = {
  posix: "bash / zsh",
  fish: "fish",
  powershell: "PowerShell",
  cmd: "CMD",
};

export const defaultShell = (userAgent: string): TerminalShell =>
  userAgent.includes("Windows") ? "powershell" : "posix";

export const isTerminalShell = (v: unknown): v is TerminalShell =>
  typeof v === "string" && (TERMINAL_SHELLS as readonly string[]).includes(v);

/** The temporary proxy environment of a shell for the mixed port. */
export function terminalCommand(shell: TerminalShell, port: number): string {
  const http = `http://127.0.0.1:${port}`;
  const socks = `socks5://127.0.0.1:${port}`;
  switch (shell) {
    case "posix":
      return `export https_proxy=${http} http_proxy=${http} all_proxy=${socks}`;
    case "fish":
      return `set -gx https_proxy ${http}; set -gx http_proxy ${http}; set -gx all_proxy ${socks}`;
    case "powershell":
      return `$env:HTTPS_PROXY="${http}"; $env:HTTP_PROXY="${http}"; $env:ALL_PROXY="${socks}"`;
    case "cmd":
      return `set https_proxy=${http} && set http_proxy=${http} && set all_proxy=${socks}`;
  }
}

/** The operating system named on the path, from the browser's user agent. */
export const osName = (userAgent: string): string =>
  userAgent.includes("Windows") ? "Windows" : userAgent.includes("Macintosh") ? "macOS" : "Linux";

/** A new setup request sets "pending" unless the setup is complete and the engine runs. */
export const pendingAfterRequest = (stored: FirstConnection, state: CoreState): boolean =>
  stored !== "complete" || state === "Stopped" || state === "Crashed";

/**
 * Why a TUN switch was refused, as far as the page can say it in plain words: the engine is not one
 * the application downloaded and verified (the way on is the download), the administrator
 * authorization was not given, or something else (the notice holds the words).
 */
export type TunRefusal = "verifiedCore" | "authorization" | "failed";

// The native refusals, in both message languages.
const UNVERIFIED_CORE = /downloaded and verified|下载并校验过的内核/;
const NO_AUTHORIZATION = /administrator authorization|管理员授权/i;

export function tunRefusalOf(error: string): TunRefusal {
  if (UNVERIFIED_CORE.test(error)) return "verifiedCore";
  if (NO_AUTHORIZATION.test(error)) return "authorization";
  return "failed";
}

export const TUN_REFUSAL_TEXT: Readonly<Record<TunRefusal, string>> = {
  verifiedCore: "home.tunNeedsVerifiedCore",
  authorization: "home.tunNeedsAuthorization",
  failed: "home.tunFailed",
};

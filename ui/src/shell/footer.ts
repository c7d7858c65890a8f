import type { CoreStatus, EngineKind } from "../ipc/client";
import type { Lookup } from "../i18n";

/** A short version label from an engine's version output. */
export function versionLabel(text: string | null | undefined): string {
  const value = text ?? "";
  const triple = /v\d+\.\d+\.\d+/.exec(value);
  if (triple) return triple[0];
  const at = value.indexOf("version ");
  if (at >= 0) {
    const word =
      value
        .slice(at + "version ".length)
        .trim()
        .split(/\s+/)[0] ?? "";
    return word || value;
  }
  return /^\S*/.exec(value)![0];
}

export function engineLabel(engine: EngineKind | string, version: string | null | undefined): string {
  return `${engine === "singbox" ? "sing-box" : "mihomo"} ${versionLabel(version)}`;
}

export type DotState = "ok" | "bad" | "idle";

export function footerDot(status: CoreStatus | null): DotState {
  if (status?.state === "Running") return "ok";
  if (status?.state === "Crashed") return "bad";
  return "idle";
}

/** The footer's left text: engine state, engine label and, while running, the mixed port. */
export function footerText(t: Lookup, status: CoreStatus | null, label: string, mixedPort: number | null): string {
  let state: string;
  if (!status) state = t("home.statePending");
  else if (status.state === "Crashed") state = t("home.coreCrashedShort");
  else if (status.state === "Running") state = t("home.coreRunning");
  else if (status.state === "Starting") state = t("home.coreStarting");
  else state = t("home.coreStopped");
  let text = `${state} · ${label || "—"}`;
  if (mixedPort != null && status?.state === "Running") text += ` · :${mixedPort}`;
  return text;
}

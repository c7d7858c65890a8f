import { describe, expect, it } from "vitest";
import type { CoreStatus } from "../ipc/client";
import { en } from "../i18n/en";
import { engineLabel, footerDot, footerText, versionLabel } from "./footer";

describe("versionLabel", () => {
  it.each<[string | null | undefined, string]>([
    [undefined, ""],
    ["", ""],
    ["Mihomo Meta v1.19.2 darwin arm64 with go1.22", "v1.19.2"],
    ["sing-box version 1.11.4\n\nEnvironment: go1.23", "1.11.4"],
    ["tool version   ", "tool version   "],
    ["alpha-build 2024", "alpha-build"],
    [" leading blank", ""],
    ["v1.2 then v3.4.5.6", "v3.4.5"],
  ])("%j -> %j", (text, label) => {
    expect(versionLabel(text)).toBe(label);
  });
});

describe("footer", () => {
  const t = (key: string) => en[key] ?? key;
  it.each<[CoreStatus | null, string, number | null, string, string]>([
    [null, "", null, "Status pending · —", "idle"],
    [
      { state: "Running" },
      engineLabel("singbox", "sing-box version 1.11.4"),
      7890,
      "running · sing-box 1.11.4 · :7890",
      "ok",
    ],
    [{ state: "Stopped" }, engineLabel("mihomo", "Mihomo v1.19.2"), 7890, "stopped · mihomo v1.19.2", "idle"],
    [{ state: "Starting" }, "", 7890, "starting… · —", "idle"],
    [{ state: "Crashed", message: "exit 1" }, "mihomo v1.19.2", 7890, "Core error · mihomo v1.19.2", "bad"],
    [{ state: "Running" }, "mihomo v1.19.2", null, "running · mihomo v1.19.2", "ok"],
  ])("%j", (status, label, port, text, dot) => {
    expect(footerText(t, status, label, port)).toBe(text);
    expect(footerDot(status)).toBe(dot);
  });
});

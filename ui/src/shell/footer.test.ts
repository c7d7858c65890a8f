import { describe, expect, it } from "vitest";
import type { CoreStatus } from "../ipc/client";
import { en } from "../i18n/en";
import { connectionDetailFields, sortConnections, type ConnectionRow } from "./shared";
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
    [{ state: "Running" }, engineLabel("singbox", "sing-box version 1.11.4"), 7890, "running · sing-box 1.11.4 · :7890", "ok"],
    [{ state: "Stopped" }, engineLabel("mihomo", "Mihomo v1.19.2"), 7890, "stopped · mihomo v1.19.2", "idle"],
    [{ state: "Starting" }, "", 7890, "starting… · —", "idle"],
    [{ state: "Crashed", message: "exit 1" }, "mihomo v1.19.2", 7890, "Core error · mihomo v1.19.2", "bad"],
    [{ state: "Running" }, "mihomo v1.19.2", null, "running · mihomo v1.19.2", "ok"],
  ])("%j", (status, label, port, text, dot) => {
    expect(footerText(t, status, label, port)).toBe(text);
    expect(footerDot(status)).toBe(dot);
  });
});

describe("connections", () => {
  const rows: ConnectionRow[] = [
    { id: "b", down: 10, up: 1, elapsed_ms: 50 },
    { id: "a", down: 10, up: 5 },
    { id: "c", up: 3, elapsed_ms: 900 },
  ];
  it.each<[string, string[]]>([
    ["down", ["a", "b", "c"]],
    ["up", ["a", "c", "b"]],
    ["age", ["c", "b", "a"]],
    ["default", ["b", "a", "c"]],
    ["whatever", ["b", "a", "c"]],
  ])("sorted by %s", (key, ids) => {
    const before = rows.map((r) => r.id);
    expect(sortConnections(rows, key).map((r) => r.id)).toEqual(ids);
    expect(rows.map((r) => r.id)).toEqual(before);
  });

  it("lists the detail fields in order, the process path before the name", () => {
    const row = { id: "9", host: "example.com:443", network: "tcp", kind: "HTTPS", rule: "MATCH", chains: "Proxy", process: "curl", process_path: "/usr/bin/curl" };
    expect(connectionDetailFields(row).map((f) => [f.field, f.value])).toEqual([
      ["target", "example.com:443"],
      ["network", "tcp"],
      ["type", "HTTPS"],
      ["rule", "MATCH"],
      ["chain", "Proxy"],
      ["process", "/usr/bin/curl"],
      ["id", "9"],
    ]);
    expect(connectionDetailFields({ ...row, process_path: "" }).find((f) => f.field === "process")!.value).toBe("curl");
  });
});

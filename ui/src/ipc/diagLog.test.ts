import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cutOnCodePoint, logFailure, logLine, reportToLog } from "./diagLog";
import { installFakeShell, type FakeShell } from "./testing";

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell();
  shell.handle("diag_log", () => null);
});
afterEach(() => {
  shell.remove();
  vi.restoreAllMocks();
});
const lines = () => shell.callsOf("diag_log").map((a) => a.line as string);
const flush = () => new Promise((r) => setTimeout(r, 0));

describe("log line cut", () => {
  const emoji = "\u{1F600}";
  it.each<[string, string, number, string]>([
    ["short text stays", "abc", 5, "abc"],
    ["plain cut", "abcdef", 4, "abcd"],
    ["pair inside stays whole", `ab${emoji}c`, 4, `ab${emoji}`],
    ["pair across the limit is left out", `abc${emoji}`, 4, "abc"],
  ])("%s", (_name, text, max, expected) => {
    expect(cutOnCodePoint(text, max)).toBe(expected);
  });

  it("keeps a 3,000 character error to 2,000 units beginning with its tag", () => {
    const line = logLine("error", "x".repeat(3000));
    expect(line).toHaveLength(2000);
    expect(line.startsWith("[error] xxx")).toBe(true);
  });

  it("never ends a long line on half a surrogate pair", () => {
    // "[error] " is 8 units; an emoji starting at unit 1999 straddles the limit.
    const line = logLine("error", "x".repeat(1991) + "\u{1F600}".repeat(10));
    expect(line).toHaveLength(1999);
    expect(() => encodeURIComponent(line)).not.toThrow();
  });
});

describe("native log", () => {
  it("sends nothing and throws nothing without a bridge, and ignores a failing call", async () => {
    shell.handle("diag_log", () => {
      throw "log closed";
    });
    expect(() => reportToLog("heartbeat", "alive")).not.toThrow();
    await flush();
    expect(lines()).toHaveLength(1);
    shell.remove();
    expect(() => reportToLog("heartbeat", "alive")).not.toThrow();
    await flush();
    expect(lines()).toHaveLength(1);
  });

  it("logs a failed call on the console and as one ipc line with the error's text", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    logFailure("core_status", "controller unreachable");
    logFailure("profile name", new Error("store locked"));
    logFailure("application version", { kind: "io" });
    await flush();
    expect(lines()).toEqual([
      "[ipc] core_status failed: controller unreachable",
      "[ipc] profile name failed: store locked",
      '[ipc] application version failed: {"kind":"io"}',
    ]);
    expect(console.error).toHaveBeenCalledWith("core_status failed", "controller unreachable");
  });
});

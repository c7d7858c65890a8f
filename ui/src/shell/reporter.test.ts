import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, type FakeShell } from "../ipc/testing";
import { cutOnCodePoint, installReporter, logLine, reportToLog } from "./reporter";

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell();
  shell.handle("diag_log", () => null);
});
afterEach(() => {
  shell.remove();
  vi.useRealTimers();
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

describe("reporter", () => {
  it("sends uncaught errors, rejections with their stack, and a heartbeat every 2 s", async () => {
    vi.useFakeTimers();
    const uninstall = installReporter();
    window.dispatchEvent(
      new ErrorEvent("error", { message: "boom", filename: "/assets/index.js", lineno: 3, colno: 9 }),
    );
    const reason = new Error("lost");
    reason.stack = "Error: lost\n    at load";
    const rejection = new Event("unhandledrejection") as Event & { reason?: unknown };
    rejection.reason = reason;
    window.dispatchEvent(rejection);
    const plain = new Event("unhandledrejection") as Event & { reason?: unknown };
    plain.reason = "refused";
    window.dispatchEvent(plain);
    await vi.advanceTimersByTimeAsync(4000);
    uninstall();
    await vi.advanceTimersByTimeAsync(4000);
    expect(lines()).toEqual([
      "[error] boom @ /assets/index.js:3:9",
      "[rejection] Error: lost\n    at load",
      "[rejection] refused",
      "[heartbeat] alive",
      "[heartbeat] alive",
    ]);
  });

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
});

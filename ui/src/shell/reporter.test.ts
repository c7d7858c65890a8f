import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, type FakeShell } from "../ipc/testing";
import { installReporter } from "./reporter";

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
});

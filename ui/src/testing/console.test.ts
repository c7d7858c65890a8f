import { afterEach, describe, expect, it, vi } from "vitest";
import { checkConsole, consoleLine, expectConsole } from "./console";

afterEach(() => vi.restoreAllMocks());

describe("the tests' console guard", () => {
  it("fails a test for each line it did not expect, and for each expected line that never came", () => {
    expectConsole("error", "set_tun failed");
    expectConsole("warn", /^theme \d+$/);
    expectConsole("error", "home mode failed");
    console.error("set_tun failed", "refused");
    console.error("set_tun failed", "again");
    console.warn("theme 2");
    console.error("core_status failed", "down");
    // The text starts the line: the same words later in a line are not it.
    console.error("the set_tun failed line");
    expect(checkConsole).toThrow(
      [
        "unexpected console.error: core_status failed down",
        "unexpected console.error: the set_tun failed line",
        'expected console.error line "home mode failed" was not written',
      ].join("\n"),
    );
    // The check starts the next test afresh.
    expect(checkConsole).not.toThrow();
  });

  it("keeps an expectation to its level", () => {
    expectConsole("warn", "store busy");
    console.error("store busy");
    expect(checkConsole).toThrow(
      /^unexpected console\.error: store busy\nexpected console\.warn line "store busy" was not/,
    );
  });

  it("leaves a test's own spy the calls it takes, and watches again once the spy is restored", () => {
    const spy = vi.spyOn(console, "error").mockImplementation(() => {});
    console.error("notification delivery failed", "store busy");
    expect(spy).toHaveBeenCalledWith("notification delivery failed", "store busy");
    vi.restoreAllMocks();
    console.error("after the spy");
    expect(checkConsole).toThrow(/^unexpected console\.error: after the spy$/);
  });

  it.each<[unknown[], string]>([
    [["core_status failed", "controller down"], "core_status failed controller down"],
    [["application version failed", { kind: "io" }], 'application version failed {"kind":"io"}'],
    [["read failed", undefined, 3], "read failed undefined 3"],
  ])("writes a call's arguments as one line: %j", (args, line) => {
    expect(consoleLine(args)).toBe(line);
  });
});

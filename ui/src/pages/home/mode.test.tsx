import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLanguage } from "../../i18n";
import { installFakeShell, type FakeShell } from "../../ipc/testing";
import { RoutingModeCard } from "./RoutingModeCard";

let shell: FakeShell;

beforeEach(() => {
  vi.useFakeTimers();
  shell = installFakeShell();
  shell.handle("notification_publish", () => "n");
  shell.handle("notification_resolve", () => null);
  setLanguage("en");
});
afterEach(() => {
  cleanup();
  shell.remove();
  vi.useRealTimers();
  setLanguage("zh");
});

const settle = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));
const checked = () =>
  screen
    .getAllByRole("radio")
    .filter((r) => r.getAttribute("aria-checked") === "true")
    .map((r) => r.textContent);

describe("the Overview's routing mode", () => {
  it("shows the recorded mode, changes it through set_core_mode and follows core://mode only", async () => {
    shell.handle("core_mode", () => "rule");
    shell.handle("set_core_mode", () => null);
    render(<RoutingModeCard />);
    await settle();
    expect(screen.getAllByRole("radio").map((r) => r.textContent)).toEqual(["Direct", "Rule", "Global"]);
    expect(checked()).toEqual(["Rule"]);

    fireEvent.click(screen.getByRole("radio", { name: "Global" }));
    await settle();
    expect(shell.callsOf("set_core_mode")).toEqual([{ mode: "global" }]);
    expect(checked()).toEqual(["Rule"]); // until the event says so
    shell.emit("core://mode", "global");
    await settle();
    expect(checked()).toEqual(["Global"]);
  });

  it("reports a refused change as an error notice and keeps the mode", async () => {
    shell.handle("core_mode", () => "direct");
    shell.handle("set_core_mode", () => {
      throw "patch mode: HTTP 400";
    });
    render(<RoutingModeCard />);
    await settle();
    fireEvent.click(screen.getByRole("radio", { name: "Rule" }));
    await settle();
    const notices = shell.callsOf("notification_publish").map((a) => a.notice as Record<string, unknown>);
    expect(notices.some((n) => n.kind === "error" && n.details === "patch mode: HTTP 400")).toBe(true);
    expect(checked()).toEqual(["Direct"]);
  });

  it("stays disabled when the mode cannot be read", async () => {
    shell.handle("core_mode", () => {
      throw "no state";
    });
    render(<RoutingModeCard />);
    await settle();
    expect(screen.getAllByRole("radio").every((r) => r.hasAttribute("disabled") || r.getAttribute("aria-disabled") === "true")).toBe(true);
  });
});

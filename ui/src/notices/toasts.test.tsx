import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLanguage } from "../i18n";
import { installFakeShell, type FakeShell } from "../ipc/testing";
import { notice, snapshot } from "./fixtures";
import type { NoticeSnapshot } from "./model";
import { NotificationProvider, useHistoryOpen } from "./NotificationProvider";
import { LEAVING_MS, NotificationViewport } from "./NotificationViewport";
import { NotificationWindow } from "./NotificationWindow";

let shell: FakeShell;
let initial: NoticeSnapshot;

beforeEach(() => {
  vi.useFakeTimers();
  shell = installFakeShell();
  initial = snapshot(0, []);
  shell.handle("notification_snapshot", () => initial);
  for (const cmd of ["notification_pause", "notification_dismiss", "notification_action", "notification_resize"]) {
    shell.handle(cmd, () => null);
  }
  setLanguage("en");
});
afterEach(() => {
  cleanup();
  shell.remove();
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  setLanguage("zh");
  document.documentElement.className = "";
});

const settle = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));
const emit = (s: NoticeSnapshot) => act(() => shell.emit("app://notifications", s));
const titles = () => [...document.querySelectorAll(".vl-notification-title")].map((e) => e.textContent);
const leavingTitles = () =>
  [...document.querySelectorAll(".vl-notification-leaving .vl-notification-title")].map((e) => e.textContent);

let openHistory: (open: boolean) => void = () => {};
function HistorySwitch() {
  openHistory = useHistoryOpen().setHistoryOpen;
  return null;
}

async function mount() {
  render(
    <NotificationProvider>
      <HistorySwitch />
      <NotificationViewport />
    </NotificationProvider>,
  );
  await settle();
}

const a = notice({
  id: "a",
  kind: "error",
  title: "Disk full",
  details: "ENOSPC <b>/tmp</b>",
  actions: ["logs", "diagnostics"],
});
const b = notice({ id: "b", kind: "info", title: "Saved", count: 3 });
const c = notice({ id: "c", kind: "progress", title: "Downloading", progress: 42.6 });

describe("toast viewport", () => {
  it("shows the snapshot's active notices in order and ignores snapshots that are not newer", async () => {
    initial = snapshot(5, [a, b]);
    await mount();
    expect(titles()).toEqual(["Disk full", "Saved"]);
    expect(document.querySelector(".vl-notification-viewport")!.getAttribute("aria-live")).toBe("polite");
    expect(screen.getByRole("alert").textContent).toContain("Disk full");
    expect(document.querySelector(".vl-notification.info .vl-notification-count")!.textContent).toBe("×3");
    await emit(snapshot(4, [c]));
    await emit(snapshot(5, [c]));
    expect(titles()).toEqual(["Disk full", "Saved"]);
    await emit(snapshot(6, [c]));
    expect(titles()[0]).toBe("Downloading");
    expect(document.querySelector(".vl-notification-percent")!.textContent).toBe("43%");
  });

  it("keeps no display timer of its own: a toast goes only when the snapshot drops it, after 180 ms", async () => {
    initial = snapshot(1, [b]);
    await mount();
    await settle(60_000);
    expect(titles()).toEqual(["Saved"]);
    await emit(snapshot(2, [a]));
    expect(titles()).toEqual(["Disk full", "Saved"]);
    expect(leavingTitles()).toEqual(["Saved"]);
    const leaving = document.querySelector(".vl-notification-leaving")!;
    expect([leaving.hasAttribute("inert"), leaving.getAttribute("aria-hidden")]).toEqual([true, "true"]);
    await settle(LEAVING_MS - 1);
    expect(leavingTitles()).toEqual(["Saved"]);
    await settle(1);
    expect(titles()).toEqual(["Disk full"]);
    await emit(snapshot(3, []));
    await settle(LEAVING_MS);
    expect(document.querySelector(".vl-notification-viewport")).toBeNull();
  });

  it("stops a toast from leaving when it comes back into the active list", async () => {
    initial = snapshot(1, [a, b]);
    await mount();
    await emit(snapshot(2, [a]));
    await settle(100);
    await emit(snapshot(3, [b, a]));
    expect(leavingTitles()).toEqual([]);
    await settle(LEAVING_MS);
    expect(titles()).toEqual(["Saved", "Disk full"]);
  });

  it("dismisses every active toast and shows none while the history is open", async () => {
    initial = snapshot(1, [a, b]);
    await mount();
    act(() => openHistory(true));
    await settle();
    expect(document.querySelector(".vl-notification-viewport")).toBeNull();
    await emit(snapshot(2, [a, b]));
    expect(shell.callsOf("notification_dismiss")).toEqual([{ id: "a" }, { id: "b" }]);
  });

  it("pauses the native countdown while the pointer, the focus or the open details are with a toast", async () => {
    initial = snapshot(1, [a]);
    await mount();
    const pauses = () => shell.callsOf("notification_pause").map((p) => p.paused);
    expect(shell.callsOf("notification_pause")).toEqual([{ id: "a", paused: false }]);
    const toast = document.querySelector(".vl-notification")!;
    fireEvent.pointerEnter(toast);
    fireEvent.pointerLeave(toast);
    await settle();
    expect(pauses()).toEqual([false, true, false]);

    fireEvent.click(screen.getByRole("button", { name: "Details" }));
    await settle();
    const pre = document.querySelector("#notice-details-a pre")!;
    expect([pre.textContent, pre.className]).toEqual(["ENOSPC <b>/tmp</b>", "vl-selectable"]);
    fireEvent.click(screen.getByRole("button", { name: "Details" }));
    await settle();
    expect(pauses()).toEqual([false, true, false, true, false]);

    await emit(snapshot(2, []));
    await settle(LEAVING_MS);
    expect(pauses()).toEqual([false, true, false, true, false, false]);
  });

  it("sends the actions, the close and the details copy of a toast", async () => {
    const writeText = vi.fn().mockRejectedValueOnce(new Error("denied")).mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    initial = snapshot(1, [a]);
    await mount();
    fireEvent.click(screen.getByRole("button", { name: "View logs" }));
    fireEvent.click(screen.getByRole("button", { name: "Open diagnostics" }));
    fireEvent.click(screen.getByRole("button", { name: "Dismiss notification" }));
    fireEvent.click(screen.getByRole("button", { name: "Details" }));
    fireEvent.click(screen.getByRole("button", { name: "Copy details" }));
    await settle();
    expect(document.querySelector("#notice-details-a [role=status]")!.textContent).toBe(
      "Copy failed. Select the text to copy it.",
    );
    fireEvent.click(screen.getByRole("button", { name: "Copy details" }));
    await settle();
    expect(document.querySelector("#notice-details-a [role=status]")!.textContent).toBe("Copied");
    expect(writeText).toHaveBeenLastCalledWith("ENOSPC <b>/tmp</b>");
    expect(shell.callsOf("notification_action")).toEqual([
      { action: "logs", id: "a" },
      { action: "diagnostics", id: "a" },
    ]);
    expect(shell.callsOf("notification_dismiss")).toEqual([{ id: "a" }]);
  });

  it("shows a refused action as an error notice with the refusal as details", async () => {
    shell.handle("notification_action", () => {
      throw "TUN is active; turn off TUN before restoring system proxy";
    });
    shell.handle("notification_publish", () => "n");
    initial = snapshot(1, [notice({ id: "r", kind: "error", actions: ["retrySystemProxy"] })]);
    await mount();
    fireEvent.click(screen.getByRole("button", { name: "Retry system proxy recovery" }));
    await settle();
    expect(shell.callsOf("notification_publish").map((p) => p.notice)).toEqual([
      expect.objectContaining({
        kind: "error",
        source: "notification-action",
        details: "TUN is active; turn off TUN before restoring system proxy",
      }),
    ]);
  });
});

describe("notification window", () => {
  it("renders only the toasts, fits the window to them and follows the theme", async () => {
    let height = 0;
    vi.spyOn(HTMLElement.prototype, "scrollHeight", "get").mockImplementation(() => height);
    const observed: (() => void)[] = [];
    vi.stubGlobal(
      "ResizeObserver",
      class {
        constructor(private readonly report: () => void) {}
        observe() {
          observed.push(() => this.report());
        }
        disconnect() {}
      },
    );
    shell.handle("get_ui_settings", () => ({ theme: "dark", lang: "en" }));
    initial = snapshot(1, [b]);
    render(<NotificationWindow />);
    await settle();
    expect(document.querySelector(".vl-notification-viewport.standalone")).not.toBeNull();
    expect(document.querySelector(".vl-notification-trigger")).toBeNull();
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    expect(shell.callsOf("notification_resize")).toEqual([{ height: 32 }]);
    height = 150;
    act(() => observed.at(-1)!());
    expect(shell.callsOf("notification_resize").at(-1)).toEqual({ height: 182 });
    await act(() => shell.emit("ui://theme", "light"));
    expect(document.documentElement.classList.contains("dark")).toBe(false);
  });
});

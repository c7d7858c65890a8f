import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLanguage } from "../i18n";
import { installFakeShell, type FakeShell } from "../ipc/testing";
import { notice, snapshot } from "./fixtures";
import type { Notice, NoticeSnapshot } from "./model";
import { NOTICE_TEXTS } from "./texts";
import { NotificationHistoryButton, UNDO_MS } from "./NotificationHistoryButton";
import { NotificationProvider } from "./NotificationProvider";
import { NotificationViewport } from "./NotificationViewport";

let shell: FakeShell;
let initial: NoticeSnapshot;

const crashed = notice({
  id: "crash",
  kind: "error",
  code: "core.crashed",
  details: "exit status 2",
  actions: ["logs", "diagnostics"],
  updatedAt: new Date(2024, 0, 1, 9, 5).getTime(),
});
const saved = notice({
  id: "saved",
  kind: "success",
  title: "Saved",
  updatedAt: new Date(2024, 0, 1, 9, 0).getTime(),
  readAt: 1,
});
const fixed = notice({
  id: "fixed",
  kind: "warning",
  code: "tun.nodeUnstable",
  resolvedAt: 5,
  readAt: 5,
  actions: ["nodes"],
});

beforeEach(() => {
  vi.useFakeTimers();
  shell = installFakeShell();
  initial = snapshot(1, [crashed], [crashed, saved, fixed]);
  shell.handle("notification_snapshot", () => initial);
  for (const cmd of ["notification_pause", "notification_dismiss", "notification_mark_read", "notification_action"]) {
    shell.handle(cmd, () => null);
  }
  shell.handle("notification_publish", () => "n");
  setLanguage("en");
});
afterEach(() => {
  cleanup();
  shell.remove();
  vi.useRealTimers();
  setLanguage("zh");
});

const settle = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));
const panel = () => document.getElementById("notification-history-panel");
const bell = () => document.querySelector<HTMLButtonElement>(".vl-notification-trigger")!;
const rowTitles = () => [...document.querySelectorAll(".vl-history-heading > strong")].map((e) => e.textContent);
const footer = () => document.querySelector(".vl-history-footer")!;

async function mount() {
  render(
    <NotificationProvider>
      <NotificationHistoryButton />
      <NotificationViewport />
    </NotificationProvider>,
  );
  await settle();
}

async function openPanel() {
  await mount();
  fireEvent.click(bell());
  await settle();
}

describe("history button", () => {
  it("names the unread count and shows the dot only while something is unread", async () => {
    await mount();
    expect(bell().getAttribute("aria-label")).toBe("Recent notifications · 1 unread");
    expect(document.querySelector(".vl-notification-unread-dot")).not.toBeNull();
    const read: Notice[] = [{ ...crashed, readAt: 9 }, notice({ id: "run", kind: "progress" })];
    await act(() => shell.emit("app://notifications", snapshot(2, [], read)));
    expect(bell().getAttribute("aria-label")).toBe("Recent notifications");
    expect(document.querySelector(".vl-notification-unread-dot")).toBeNull();
  });

  it("names itself in the kit's tooltip, not a native one, and keeps it off the open panel", async () => {
    await mount();
    expect(bell().hasAttribute("title")).toBe(false);
    const hover = () => {
      fireEvent.pointerEnter(bell(), { pointerType: "mouse" });
      fireEvent.mouseEnter(bell());
      fireEvent.mouseMove(bell());
    };
    hover();
    await settle(400);
    expect(screen.getByRole("tooltip").textContent).toBe("Recent notifications · 1 unread");

    fireEvent.click(bell());
    await settle(400);
    expect(panel()).not.toBeNull();
    expect(screen.queryByRole("tooltip")).toBeNull();
    hover();
    await settle(400);
    expect(screen.queryByRole("tooltip")).toBeNull();
    expect(bell().hasAttribute("title")).toBe(false);
  });

  it("opens the panel over the toasts, which are dismissed, and closes on Escape or a press outside", async () => {
    await mount();
    expect(document.querySelector(".vl-notification")).not.toBeNull();
    fireEvent.click(bell());
    await settle();
    expect(panel()).not.toBeNull();
    expect(document.querySelector(".vl-notification")).toBeNull();
    expect(shell.callsOf("notification_dismiss")).toEqual([{ id: "crash" }]);
    expect(document.querySelector(".vl-history-header p")!.textContent).toBe("1 Needs attention · 1 unread");

    fireEvent.mouseDown(panel()!);
    expect(panel()).not.toBeNull();
    fireEvent.keyDown(document, { key: "Escape" });
    expect(panel()).toBeNull();
    expect(document.activeElement).toBe(bell());
    fireEvent.click(bell());
    fireEvent.mouseDown(document.body);
    expect(panel()).toBeNull();
  });

  it("lists open problems first, filters them and marks everything read", async () => {
    await openPanel();
    expect(rowTitles()).toEqual([
      "Core stopped unexpectedly",
      "Saved",
      `${NOTICE_TEXTS["tun.nodeUnstable"]![1]} · Recovered`,
    ]);
    const rows = [...document.querySelectorAll(".vl-history-row")].map((r) => r.className);
    expect(rows).toEqual(["vl-history-row error unread", "vl-history-row success", "vl-history-row success"]);
    expect(document.querySelector(".vl-history-heading time")!.textContent).toBe("09:05 AM");
    // A recovered problem offers no action any more.
    expect(document.querySelectorAll(".vl-history-row")[2]!.querySelector(".vl-history-actions")).toBeNull();

    fireEvent.click(screen.getByRole("radio", { name: "Needs attention 1" }));
    expect(rowTitles()).toEqual(["Core stopped unexpectedly"]);
    expect(screen.getByRole("button", { name: "Clear completed" })).toHaveProperty("disabled", true);
    fireEvent.click(screen.getByRole("button", { name: "Mark all read" }));
    expect(shell.callsOf("notification_mark_read")).toEqual([{ id: null }]);

    await act(() => shell.emit("app://notifications", snapshot(2, [], [saved])));
    expect(document.querySelector(".vl-history-empty")!.textContent).toContain("Nothing needs attention");
    expect(screen.getByRole("button", { name: "Mark all read" })).toHaveProperty("disabled", true);
  });

  it("opens a row's details read, and an action marks it read, closes the panel and is sent", async () => {
    await openPanel();
    const row = document.querySelector(".vl-history-row")!;
    fireEvent.click(screen.getByRole("button", { name: "Details" }));
    expect(row.querySelector("#history-details-crash pre")!.textContent).toBe("exit status 2");
    expect(shell.callsOf("notification_mark_read")).toEqual([{ id: "crash" }]);
    // The first action sits in the row; the others come with the details.
    fireEvent.click(screen.getByRole("button", { name: "Open diagnostics" }));
    expect(panel()).toBeNull();
    expect(shell.callsOf("notification_mark_read")).toEqual([{ id: "crash" }, { id: "crash" }]);
    expect(shell.callsOf("notification_action")).toEqual([{ action: "diagnostics", id: "crash" }]);
  });
});

describe("clear and undo", () => {
  it("offers undo for 10 seconds after a clear", async () => {
    shell.handle("notification_clear_completed", () => 2);
    shell.handle("notification_restore_completed", () => 2);
    await openPanel();
    fireEvent.click(screen.getByRole("button", { name: "Clear completed" }));
    await settle();
    expect(footer().textContent).toBe("Cleared 2 completed recordsUndo");
    fireEvent.click(screen.getByRole("button", { name: "Undo" }));
    await settle();
    expect(shell.callsOf("notification_restore_completed")).toHaveLength(1);
    expect(footer().textContent).toBe("This session · up to 50 recordsClear completed");

    fireEvent.click(screen.getByRole("button", { name: "Clear completed" }));
    await settle(UNDO_MS - 1);
    expect(screen.queryByRole("button", { name: "Undo" })).not.toBeNull();
    await settle(1);
    expect(screen.queryByRole("button", { name: "Undo" })).toBeNull();
  });

  it("keeps the footer when nothing was cleared, and reports failures as notices of the history", async () => {
    let reply: () => unknown = () => 0;
    shell.handle("notification_clear_completed", () => reply());
    await openPanel();
    const clear = screen.getByRole("button", { name: "Clear completed" });
    fireEvent.click(clear);
    expect(clear).toHaveProperty("disabled", true);
    await settle();
    expect(footer().textContent).toContain("This session");
    expect(clear).toHaveProperty("disabled", false);

    reply = () => {
      throw "store locked";
    };
    fireEvent.click(clear);
    await settle();
    expect(shell.callsOf("notification_publish").map((a) => a.notice)).toEqual([
      expect.objectContaining({ kind: "error", source: "notification-history", details: "store locked" }),
    ]);
  });
});

import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, type FakeShell } from "../ipc/testing";

// Each test gets a fresh window state: the module keeps the language per window.
type I18n = typeof import("./index");
let i18n: I18n;
let shell: FakeShell;
beforeEach(async () => {
  vi.resetModules();
  shell = installFakeShell();
  i18n = await import("./index");
});
afterEach(() => {
  cleanup();
  shell.remove();
  vi.restoreAllMocks();
});
const settle = () => act(() => new Promise((r) => setTimeout(r, 0)));

describe("lookup", () => {
  it.each<[string, string, Record<string, string | number> | undefined, string]>([
    ["zh", "rs.hours", { n: 6 }, "每 6 小时"],
    ["en", "rs.hours", { n: 6 }, "Every 6 hours"],
    ["en", "rs.hours", undefined, "Every {n} hours"],
    ["en", "diag.progress", { total: 7, done: 3 }, "Checked 3 / 7"],
    ["en", "conn.rowCount", { n: 3, other: "x" }, "3 connections"],
    ["en", "diag.progress", { done: 1 }, "Checked 1 / {total}"],
    // Replacement text is taken literally, whatever it holds.
    ["en", "toast.importFailed", { msg: "bad $& token {n}" }, "Import failed: bad $& token {n}"],
    ["en", "no.suchKey", undefined, "no.suchKey"],
    ["zh", "no.suchKey", { n: 1 }, "no.suchKey"],
    ["en-US", "common.retry", undefined, "重试"],
    ["fr", "theme.dark", undefined, "深色"],
    ["en", "settings.lang", undefined, "语言 / Language"],
    ["en", "stats.resumed", undefined, "Traffic recording resumed"],
  ])("in %s, %s with %j reads %j", (tag, key, values, text) => {
    i18n.setLanguage(tag);
    expect(i18n.lookup(key, values)).toBe(text);
  });
});

describe("useText", () => {
  function Probe({ onRender }: { onRender: () => void }) {
    const t = i18n.useText();
    onRender();
    return <span>{t("common.retry")}</span>;
  }

  it("re-renders subscribed views on a change of language and only then", () => {
    const renders = vi.fn();
    render(<Probe onRender={renders} />);
    expect(screen.getByText("重试")).toBeTruthy();
    const before = renders.mock.calls.length;
    act(() => i18n.setLanguage("zh"));
    expect(renders.mock.calls.length).toBe(before);
    act(() => i18n.setLanguage("en"));
    expect(screen.getByText("Retry")).toBeTruthy();
    expect(renders.mock.calls.length).toBe(before + 1);
  });
});

describe("initLanguage", () => {
  it("shows Chinese until the stored choice arrives, then follows ui://lang (null meaning Chinese)", async () => {
    let answer: (v: unknown) => void = () => {};
    shell.handle("get_ui_settings", () => new Promise((r) => (answer = r)));
    i18n.initLanguage();
    i18n.initLanguage();
    expect(i18n.currentLanguage()).toBe("zh");
    answer({ theme: "system", lang: "en" });
    await settle();
    expect(i18n.currentLanguage()).toBe("en");
    shell.emit("ui://lang", null);
    expect(i18n.currentLanguage()).toBe("zh");
    shell.emit("ui://lang", "en");
    expect(i18n.currentLanguage()).toBe("en");
    expect(shell.callsOf("get_ui_settings")).toHaveLength(1);
  });

  it("keeps Chinese when the stored choice cannot be read, and logs the failure", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    shell.handle("diag_log", () => null);
    shell.handle("get_ui_settings", () => {
      throw "store unavailable";
    });
    i18n.initLanguage();
    await settle();
    expect(i18n.currentLanguage()).toBe("zh");
    expect(shell.callsOf("diag_log")).toEqual([{ line: "[ipc] get_ui_settings failed: store unavailable" }]);
  });
});

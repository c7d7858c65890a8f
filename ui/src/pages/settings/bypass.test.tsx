import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setLanguage } from "../../i18n";
import { installFakeShell, type FakeShell } from "../../ipc/testing";
import { checkBypassList, parseBypassText } from "./bypass";
import { ProxyBypassEditor } from "./ProxyBypassEditor";

describe("bypass text", () => {
  it.each([
    [
      "a.example\nb.example, c.example；d.example;e.example，f.example",
      ["a.example", "b.example", "c.example", "d.example", "e.example", "f.example"],
    ],
    ["  a.example  \r\n\n\n,, ;", ["a.example"]],
    ["Corp.Example\ncorp.example\nCORP.EXAMPLE", ["Corp.Example"]],
    ["<LOCAL>, <local>", ["<local>"]],
    ["", []],
  ])("%j reads as %j", (text, entries) => {
    expect(parseBypassText(text)).toEqual(entries);
  });

  it("refuses what the native check refuses, first the count, then each entry in order", () => {
    expect(checkBypassList(["*.corp", "10.0.0.0/8", "[fe80::1]", "host:8080", "under_score", "<LOCAL>"])).toBeNull();
    expect(checkBypassList(Array.from({ length: 129 }, (_, i) => `h${i}`))).toEqual({
      key: "settings.bypass.errTooMany",
      values: { max: 128 },
    });
    expect(checkBypassList(Array.from({ length: 128 }, (_, i) => `h${i}`))).toBeNull();
    expect(checkBypassList(["a".repeat(253)])).toBeNull();
    expect(checkBypassList(["ok", "a".repeat(254), "-x"])).toEqual({
      key: "settings.bypass.errTooLong",
      values: { max: 253 },
    });
    for (const bad of ["-x", "Empty", "a b", "a,b", "me@host", "bücher.example", '"q"']) {
      expect(checkBypassList(["ok", bad])).toEqual({ key: "settings.bypass.errInvalid", values: { value: bad } });
    }
    expect(checkBypassList(["emptyish"])).toBeNull();
  });
});

describe("ProxyBypassEditor", () => {
  let shell: FakeShell;
  let stored: string[];
  beforeEach(() => {
    setLanguage("en");
    shell = installFakeShell();
    stored = [];
    shell.handle("set_proxy_bypass", (args) => {
      stored = args.entries as string[];
      return stored;
    });
    shell.handle("notification_publish", () => "n");
    shell.handle("notification_resolve", () => null);
  });
  afterEach(() => {
    cleanup();
    shell.remove();
    setLanguage("zh");
  });

  const settle = () => act(() => new Promise((r) => setTimeout(r, 20)));
  const field = () => screen.getByRole("textbox", { name: "System proxy bypass list" }) as HTMLTextAreaElement;
  const button = (name: string) => screen.queryByRole("button", { name });
  const type = (text: string) => fireEvent.change(field(), { target: { value: text } });
  const published = () => shell.callsOf("notification_publish").map((a) => a.notice as Record<string, unknown>);

  it("counts as the user types, saves the derived list and shows what was saved", async () => {
    let reloads = 0;
    render(<ProxyBypassEditor saved={[]} onSaved={() => void reloads++} />);
    expect((button("Save bypass list") as HTMLButtonElement).disabled).toBe(true);
    expect(button("Discard")).toBeNull();
    expect(button("Clear custom")).toBeNull();
    type("a.example，B.example\nb.EXAMPLE；<LOCAL>");
    expect(screen.getByText("3 custom entries")).toBeTruthy();
    expect(button("Discard")).not.toBeNull();
    fireEvent.click(button("Save bypass list")!);
    await settle();
    expect(shell.callsOf("set_proxy_bypass")).toEqual([{ entries: ["a.example", "B.example", "<local>"] }]);
    expect(field().value).toBe("a.example\nB.example\n<local>");
    expect(reloads).toBe(1);
    expect(published().at(-1)).toMatchObject({
      kind: "success",
      description: "System proxy bypass list saved",
      source: "proxy-bypass",
    });
    expect(shell.callsOf("notification_resolve")).toEqual([{ source: "proxy-bypass" }]);
    expect(button("Clear custom")).not.toBeNull();
  });

  it("refuses an invalid entry in place and sends nothing", async () => {
    render(<ProxyBypassEditor saved={[]} />);
    type("ok.example\nbad entry");
    fireEvent.click(button("Save bypass list")!);
    await settle();
    const alert = screen.getByRole("alert");
    expect(alert.textContent).toBe(
      "Invalid bypass entry (cannot start with - or contain whitespace/quotes): bad entry",
    );
    expect(field().getAttribute("aria-invalid")).toBe("true");
    expect(field().getAttribute("aria-describedby")).toBe(alert.id);
    expect(shell.callsOf("set_proxy_bypass")).toEqual([]);
    type("ok.example");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("clears the saved list even with unsaved text, and discards edits", async () => {
    render(<ProxyBypassEditor saved={["a.example"]} />);
    type("a.example\nunsaved.example");
    fireEvent.click(button("Discard")!);
    expect(field().value).toBe("a.example");
    type("a.example\nunsaved.example");
    fireEvent.click(button("Clear custom")!);
    await settle();
    expect(shell.callsOf("set_proxy_bypass")).toEqual([{ entries: [] }]);
    expect(field().value).toBe("");
    expect(published().at(-1)).toMatchObject({ description: "Custom bypass entries cleared (defaults preserved)" });
  });

  it("keeps the text and reports a native refusal as an error notice", async () => {
    shell.handle("set_proxy_bypass", () => {
      throw "Application is exiting; system proxy not enabled";
    });
    render(<ProxyBypassEditor saved={[]} />);
    type("x.example");
    fireEvent.click(button("Save bypass list")!);
    await settle();
    expect(field().value).toBe("x.example");
    expect(published().at(-1)).toMatchObject({
      kind: "error",
      titleKey: "settings.bypass.title",
      details: "Application is exiting; system proxy not enabled",
      source: "proxy-bypass",
      actions: ["diagnostics"],
    });
  });

  it("follows newly loaded entries unless the user has edits", async () => {
    const { rerender } = render(<ProxyBypassEditor saved={["a.example"]} />);
    rerender(<ProxyBypassEditor saved={["b.example"]} />);
    expect(field().value).toBe("b.example");
    type("b.example\nmine.example");
    rerender(<ProxyBypassEditor saved={["c.example"]} />);
    expect(field().value).toBe("b.example\nmine.example");
    // Dirty against the newly known list: the discard button brings that list.
    fireEvent.click(button("Discard")!);
    expect(field().value).toBe("c.example");
  });
});

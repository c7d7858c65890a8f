import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { setLanguage } from "../../i18n";
import type { ConnectionRow, ConnectionsPayload } from "../../ipc/client";
import { installFakeShell, setDocumentHidden, type FakeShell } from "../../ipc/testing";
import { Connections } from "./Connections";
import { row } from "./fixtures";

let shell: FakeShell;
const heightDescriptor = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "clientHeight");

beforeAll(() => {
  setLanguage("en");
  // Room for a few hundred rows of the virtual table.
  Object.defineProperty(HTMLElement.prototype, "clientHeight", { configurable: true, get: () => 20_000 });
});
afterAll(() => {
  if (heightDescriptor) Object.defineProperty(HTMLElement.prototype, "clientHeight", heightDescriptor);
});

beforeEach(() => {
  shell = installFakeShell();
  for (const cmd of [
    "diag_log",
    "notification_resolve",
    "subscribe_connections",
    "unsubscribe_connections",
    "close_connection",
  ])
    shell.handle(cmd, () => null);
  shell.handle("notification_publish", () => "n");
});
afterEach(() => {
  cleanup();
  shell.remove();
});

const payload = (rows: ConnectionRow[], extra: Partial<ConnectionsPayload> = {}): ConnectionsPayload => ({
  rows,
  upload_total: 2048,
  download_total: 1536,
  memory: 1024 * 1024,
  ...extra,
});

async function mounted() {
  const view = render(<Connections />);
  await waitFor(() => expect(shell.callsOf("subscribe_connections")).toHaveLength(1));
  return view;
}
async function send(p: ConnectionsPayload) {
  await act(async () => {
    shell.emit("connections://data", p);
    // Payloads are drawn in the next frame.
    await new Promise((r) => setTimeout(r, 40));
  });
}
// The pause toggle, found by its place: an open dialog makes the page inert.
const pauseToggle = () => document.querySelector<HTMLElement>(".vl-conn-toolbar button[aria-pressed]")!;
const summary = () => document.querySelector(".vl-conn-summary")!.textContent;
const shownIds = () => [...document.querySelectorAll<HTMLElement>(".vl-conn-row[data-id]")].map((e) => e.dataset.id);
const errorsOf = (source: string) =>
  shell.callsOf("notification_publish").filter((c) => {
    const n = c.notice as { kind: string; source: string };
    return n.kind === "error" && n.source === source;
  });

describe("Connections view", () => {
  it("subscribes with processes under a fresh id after listening, and releases the same id on unmount", async () => {
    const view = await mounted();
    const [args] = shell.callsOf("subscribe_connections");
    expect(args!.includeProcesses).toBe(true);
    expect(String(args!.subscriber)).toMatch(/^connections:[0-9a-f-]{36}$/);
    view.unmount();
    await waitFor(() => expect(shell.callsOf("unsubscribe_connections")).toEqual([{ subscriber: args!.subscriber }]));

    // A second mount is a new subscriber.
    const again = await mounted();
    expect(shell.callsOf("subscribe_connections")[1]!.subscriber).not.toBe(args!.subscriber);
    again.unmount();
  });

  it("leaves the stream while the window is hidden and shows the first table of a new subscription when seen again", async () => {
    await mounted();
    const [{ subscriber }] = shell.callsOf("subscribe_connections") as [{ subscriber: string }];
    await send(payload([row("a")]));
    expect(shownIds()).toEqual(["a"]);
    try {
      act(() => setDocumentHidden(true));
      await waitFor(() => expect(shell.callsOf("unsubscribe_connections")).toEqual([{ subscriber }]));
      await send(payload([row("b")])); // on its way when the window closed: not applied
      expect(shownIds()).toEqual(["a"]);
      // Shown and hidden again before the calls are answered: they go out in order and end unsubscribed.
      act(() => setDocumentHidden(false));
      act(() => setDocumentHidden(true));
      act(() => setDocumentHidden(false));
      await waitFor(() => expect(shell.callsOf("subscribe_connections")).toHaveLength(3));
      const order = shell.calls.map((c) => c.cmd).filter((c) => c.includes("subscribe_connections"));
      expect(order).toEqual([
        "subscribe_connections",
        "unsubscribe_connections",
        "subscribe_connections",
        "unsubscribe_connections",
        "subscribe_connections",
      ]);
      expect(shell.callsOf("subscribe_connections")[2]).toEqual({ subscriber, includeProcesses: true });
      await send(payload([row("c")]));
      expect(shownIds()).toEqual(["c"]);
    } finally {
      setDocumentHidden(false);
    }
  });

  it("reads a truncated payload as the engine's total with the shown count, also when filtered", async () => {
    await mounted();
    const rows = Array.from({ length: 1000 }, (_, i) =>
      row(`r${String(i).padStart(4, "0")}`, { host: `site${i}.example:443` }),
    );
    await send(payload(rows, { truncated: 5000 }));
    expect(summary()).toBe("5000 connections (showing 1000) · ↑2.0 KB ↓1.5 KB · Core memory 1.0 MB");
    // The list is virtual: far fewer than 1000 rows are drawn.
    expect(shownIds().length).toBeLessThan(300);
    fireEvent.change(screen.getByLabelText("Filter connections"), { target: { value: "site99" } });
    expect(summary()).toMatch(/^5000 connections \(showing 11\)/);
    await send(payload(rows.slice(0, 3)));
    expect(summary()).toMatch(/^0 connections ·/);
    expect(screen.getByText("No matching connections")).toBeTruthy();
  });

  it("says the core is not running or has no connections for an empty payload", async () => {
    await mounted();
    await send(payload([]));
    expect(screen.getByText("Core not running or no connections")).toBeTruthy();
  });

  it("holds the shown rows while paused, shows the latest on resume, and closes a row at once even while paused", async () => {
    await mounted();
    await send(payload([row("a"), row("b"), row("c")]));
    fireEvent.click(screen.getByRole("button", { name: "Pause updates" }));
    await send(payload([row("a"), row("b"), row("d")]));
    expect(shownIds()).toEqual(["a", "b", "c"]);

    // Close "b" from its row menu while paused.
    const b = document.querySelector('.vl-conn-row[data-id="b"]')!;
    fireEvent.click(within(b as HTMLElement).getByRole("button", { name: "Actions" }));
    fireEvent.click(await screen.findByRole("menuitem", { name: "Close" }));
    await waitFor(() => expect(shownIds()).toEqual(["a", "c"]));
    expect(shell.callsOf("close_connection")).toEqual([{ id: "b" }]);

    // Resuming shows the latest payload, without the closed row.
    fireEvent.click(screen.getByRole("button", { name: "Paused" }));
    expect(shownIds()).toEqual(["a", "d"]);
  });

  it("holds payloads while the list is flung and draws the latest once it rests", async () => {
    await mounted();
    const many = Array.from({ length: 1000 }, (_, i) => row(`c${i}`));
    await send(payload(many));
    const before = summary();
    const table = document.querySelector<HTMLElement>(".vl-conn-table")!;
    // The list's rest is a timer: on the test's own clock, a loaded machine cannot let it pass
    // before the payload has come.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    try {
      fireEvent.scroll(table, { target: { scrollTop: 30_000 } });
      await act(async () => {
        shell.emit("connections://data", payload(many.slice(0, 900)));
        await vi.advanceTimersByTimeAsync(40);
      });
      expect(summary()).toBe(before);
      // At rest the table drawn is the latest.
      await act(async () => {
        await vi.advanceTimersByTimeAsync(500);
      });
      expect(summary()).toContain("900");
    } finally {
      vi.useRealTimers();
    }
  });

  it("offers no close for a connection without an id", async () => {
    await mounted();
    await send(payload([row("")]));
    fireEvent.click(screen.getByRole("button", { name: "Actions" }));
    const close = await screen.findByRole("menuitem", { name: "Close" });
    expect((close as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(close);
    await act(async () => {});
    expect(shell.callsOf("close_connection")).toEqual([]);
    expect(shownIds()).toEqual([""]);
  });

  it("reports a failed close under its operation and keeps the row", async () => {
    shell.handle("close_connection", () => {
      throw "close connection: HTTP 500";
    });
    await mounted();
    await send(payload([row("a")]));
    fireEvent.click(screen.getByRole("button", { name: "Actions" }));
    fireEvent.click(await screen.findByRole("menuitem", { name: "Close" }));
    await waitFor(() => expect(errorsOf("connections-operation")).toHaveLength(1));
    expect((errorsOf("connections-operation")[0]!.notice as { details: string }).details).toBe(
      "close connection: HTTP 500",
    );
    expect(shownIds()).toEqual(["a"]);
  });

  it("draws a flung row's texts alone, in their places, and its badge, avatar and menu once the list rests", async () => {
    await mounted();
    const rows = Array.from({ length: 900 }, (_, i) =>
      row(`c${i}`, { process: "curl", chains: "Proxy → \u{1F1ED}\u{1F1F0} Hong Kong" }),
    );
    await send(payload(rows));
    const viewport = document.querySelector(".vl-table-viewport") as HTMLElement;
    fireEvent.scroll(viewport, { target: { scrollTop: 48 * 500 } });
    const flung = document.querySelector<HTMLElement>(".vl-conn-row[data-id]")!;
    const id = flung.dataset.id!;
    expect(Number(id.slice(1))).toBeGreaterThan(50);
    expect([
      flung.querySelector(".vl-conn-chain-plain")?.textContent,
      flung.querySelector(".vl-conn-process-plain")?.textContent,
      flung.querySelector(".vl-conn-target")?.textContent,
      flung.querySelectorAll(".vl-conn-chain, .vl-process-avatar, .vl-conn-menu").length,
    ]).toEqual(["Proxy → Hong Kong", "curl", `TCP ${id}.example:443`, 0]);

    await waitFor(() => expect(flung.querySelector(".vl-conn-menu")).not.toBeNull());
    expect([
      flung.querySelector(".vl-conn-chain [role=img]")?.getAttribute("aria-label"),
      flung.querySelector(".vl-process-avatar")?.textContent,
    ]).toEqual(["HK", "C"]);
    expect(flung.querySelector(".vl-conn-chain-plain, .vl-conn-process-plain")).toBeNull();
  });

  it("reports a refused subscription under the stream's source", async () => {
    shell.handle("subscribe_connections", () => {
      throw "Core is not running";
    });
    render(<Connections />);
    await waitFor(() => expect(errorsOf("connections-stream")).toHaveLength(1));
  });

  it("keeps the details of a row that left the payload and follows a live one", async () => {
    await mounted();
    await send(payload([row("a", { process: "curl", process_path: "/usr/bin/curl", down: 10 })]));
    fireEvent.click(document.querySelector('.vl-conn-row[data-id="a"] .vl-conn-rule')!);
    const dialog = await screen.findByRole("dialog");
    expect(within(dialog).getByText("/usr/bin/curl")).toBeTruthy();
    expect(within(dialog).getByRole("button", { name: "Create process rule" })).toBeTruthy();
    expect(within(dialog).queryByText(/has closed/)).toBeNull();

    // Paused: the latest payload lost the row, the shown one still has it.
    // The open dialog hides the page from the accessibility tree.
    fireEvent.click(pauseToggle());
    await send(payload([]));
    expect(within(dialog).queryByText(/has closed/)).toBeNull();

    // Resumed: the row is gone; the dialog keeps its last snapshot and says so.
    fireEvent.click(pauseToggle());
    expect(await within(dialog).findByText(/has closed/)).toBeTruthy();
    expect(within(dialog).getByText("/usr/bin/curl")).toBeTruthy();
  });

  it("opens details from the keyboard, and navigates to the rule editors with the host or the process", async () => {
    await mounted();
    await send(payload([row("a", { host: "api.example:443", process: "curl" })]));
    const requests: unknown[] = [];
    const listener = (e: Event) => requests.push(JSON.parse((e as CustomEvent<string>).detail));
    window.addEventListener("vl:goto", listener);
    try {
      fireEvent.keyDown(document.querySelector('.vl-conn-row[data-id="a"]')!, { key: "Enter" });
      const dialog = await screen.findByRole("dialog");
      fireEvent.click(within(dialog).getByRole("button", { name: "Create domain/IP rule" }));
      fireEvent.click(within(dialog).getByRole("button", { name: "Create process rule" }));
    } finally {
      window.removeEventListener("vl:goto", listener);
    }
    expect(requests).toEqual([
      { page: "profiles", control: "vl-user-rule", source: "api.example:443" },
      { page: "profiles", control: "vl-process-rule", source: "curl" },
    ]);
  });

  it("groups by application and narrows the list to a clicked group", async () => {
    await mounted();
    await send(
      payload([row("a", { process: "curl", up: 5 }), row("b", { process: "" }), row("c", { process: "curl" })]),
    );
    fireEvent.click(screen.getByRole("radio", { name: "By app" }));
    const groups = [...document.querySelectorAll(".vl-conn-app-row[tabindex]")].map((e) => e.textContent);
    expect(groups).toHaveLength(2);
    expect(groups[0]).toContain("curl");
    expect(groups[1]).toContain("Unknown process");
    fireEvent.click(document.querySelector(".vl-conn-app-row[tabindex]")!);
    expect((screen.getByLabelText("Filter connections") as HTMLInputElement).value).toBe("curl");
    expect(shownIds()).toEqual(["a", "c"]);
  });

  it("draws host, process and node names as text, never as markup", async () => {
    await mounted();
    await send(payload([row("a", { host: "<img src=x onerror=alert(1)>", process: "<b>p</b>", chains: "<i>n</i>" })]));
    const r = document.querySelector('.vl-conn-row[data-id="a"]')!;
    expect(r.querySelector("img, b, i")).toBeNull();
    expect(r.textContent).toContain("<img src=x onerror=alert(1)>");
  });
});

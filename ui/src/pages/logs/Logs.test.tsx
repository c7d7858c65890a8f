import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { setLanguage } from "../../i18n";
import { installFakeShell, setDocumentHidden, type FakeShell } from "../../ipc/testing";
import { Logs } from "./Logs";
import type { LogEntry } from "./model";

let shell: FakeShell;
let snapshot: { entries: LogEntry[]; sequence: number; connected: boolean; generation: number };

const entry = (sequence: number, payload = `line ${sequence}`, type = "info"): LogEntry => ({
  sequence,
  type,
  payload,
});

beforeAll(() => setLanguage("en"));
beforeEach(() => {
  shell = installFakeShell();
  snapshot = { entries: [entry(1), entry(2)], sequence: 2, connected: true, generation: 1 };
  for (const cmd of ["diag_log", "notification_resolve", "unsubscribe_logs"]) shell.handle(cmd, () => null);
  shell.handle("notification_publish", () => "n");
  shell.handle("core_status", () => ({ state: "Running" }));
  shell.handle("subscribe_logs", () => snapshot);
  shell.handle("redact_log_lines", (args) => (args.lines as string[]).map((l) => `R${l}`).join("\n"));
});
afterEach(() => {
  cleanup();
  shell.remove();
});

const payloads = () => [...document.querySelectorAll(".vl-log-payload")].map((e) => e.textContent);
async function mounted() {
  const view = render(<Logs />);
  await waitFor(() => expect(shell.callsOf("subscribe_logs")).toHaveLength(1));
  await waitFor(() => expect(document.querySelector(".vl-logs-list [data-key]")).not.toBeNull());
  return view;
}
const emit = (name: string, payload: unknown) => act(async () => shell.emit(name, payload));
const published = (kind: string, source: string) =>
  shell
    .callsOf("notification_publish")
    .map((c) => c.notice as { kind: string; source: string; description: string; details: string })
    .filter((n) => n.kind === kind && n.source === source);

describe("Logs view", () => {
  it("subscribes after its listeners with a fresh id, shows a batch that beat the reply after the snapshot, and unsubscribes", async () => {
    let answer: (v: unknown) => void = () => {};
    shell.handle("subscribe_logs", () => new Promise((resolve) => (answer = resolve)));
    const view = render(<Logs />);
    await waitFor(() => expect(shell.callsOf("subscribe_logs")).toHaveLength(1));
    expect(screen.getByText("Connecting to logs…")).toBeTruthy();
    await emit("logs://data", [entry(2, "dropped: the snapshot covers it"), entry(3)]);
    await act(async () => answer(snapshot));
    await waitFor(() => expect(payloads()).toEqual(["line 1", "line 2", "line 3"]));
    // The same sequence twice is shown once.
    await emit("logs://data", [entry(3), entry(4), entry(4)]);
    expect(payloads()).toEqual(["line 1", "line 2", "line 3", "line 4"]);

    const [{ subscriber }] = shell.callsOf("subscribe_logs") as [{ subscriber: string }];
    expect(subscriber).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
    view.unmount();
    await waitFor(() => expect(shell.callsOf("unsubscribe_logs")).toEqual([{ subscriber }]));
  });

  it("leaves the log stream while the window is hidden and shows the cache's lines when seen again", async () => {
    await mounted();
    expect(payloads()).toEqual(["line 1", "line 2"]);
    const [{ subscriber }] = shell.callsOf("subscribe_logs") as [{ subscriber: string }];
    try {
      act(() => setDocumentHidden(true));
      await waitFor(() => expect(shell.callsOf("unsubscribe_logs")).toEqual([{ subscriber }]));
      await emit("logs://data", [entry(3, "on its way when the window closed")]);
      expect(payloads()).toEqual(["line 1", "line 2"]);
      // The cache went on meanwhile; a batch that beats the new reply is kept after it.
      snapshot = { entries: [entry(2), entry(3), entry(4)], sequence: 4, connected: true, generation: 1 };
      let answer: (v: unknown) => void = () => {};
      shell.handle("subscribe_logs", () => new Promise((resolve) => (answer = resolve)));
      act(() => setDocumentHidden(false));
      await waitFor(() => expect(shell.callsOf("subscribe_logs")).toEqual([{ subscriber }, { subscriber }]));
      await emit("logs://data", [entry(5)]);
      await act(async () => answer(snapshot));
      await waitFor(() => expect(payloads()).toEqual(["line 2", "line 3", "line 4", "line 5"]));
    } finally {
      setDocumentHidden(false);
    }
  });

  it.each([
    [
      "the core is stopped",
      { state: "Stopped" },
      true,
      "Core is stopped. Enable the system proxy or start the core",
      true,
    ],
    ["the stream is not connected", { state: "Running" }, false, "Connecting…", true],
    ["the stream runs", { state: "Running" }, true, "No log entries", false],
  ])("with no entries says so when %s", async (_, status, connected, text, diagnostics) => {
    shell.handle("core_status", () => status);
    snapshot = { entries: [], sequence: 0, connected, generation: 1 };
    render(<Logs />);
    expect(await screen.findByText(text)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Diagnostics" }) !== null).toBe(diagnostics);
  });

  it("follows the engine's status events and the newest stream generation only", async () => {
    snapshot = { entries: [], sequence: 0, connected: true, generation: 5 };
    render(<Logs />);
    await screen.findByText("No log entries");
    await emit("logs://status", { connected: false, generation: 4 });
    expect(screen.getByText("No log entries")).toBeTruthy();
    await emit("logs://status", { connected: false, generation: 6 });
    expect(screen.getByText("Connecting…")).toBeTruthy();
    await emit("logs://status", { connected: true, generation: 6 });
    await emit("core://status", { state: "Stopped" });
    expect(screen.getByText("Core is stopped. Enable the system proxy or start the core")).toBeTruthy();
  });

  it("filters by level and keyword and says when nothing passes", async () => {
    snapshot.entries = [entry(1, "kept alpha"), entry(2, "hidden debug", "debug"), entry(3, "beta", "warning")];
    snapshot.sequence = 3;
    await mounted();
    expect(payloads()).toEqual(["kept alpha", "beta"]);
    const search = document.getElementById("vl-log-search") as HTMLInputElement;
    fireEvent.change(search, { target: { value: " ALPHA " } });
    expect(payloads()).toEqual(["kept alpha"]);
    fireEvent.change(search, { target: { value: "nothing" } });
    expect(screen.getByText("No log entries match the filter")).toBeTruthy();
  });

  it("draws connection lines in columns and every payload as text only", async () => {
    snapshot.entries = [
      entry(
        1,
        "[UDP] dial Proxy (match GeoSite(google)) 192.168.1.5:5353(Chrome) --> dns.google:853 error: i/o timeout",
      ),
      entry(2, '<img src=x onerror="alert(1)">'),
    ];
    await mounted();
    const conn = document.querySelector(".vl-log-conn")!;
    expect(conn.querySelector(".vl-log-net")!.getAttribute("data-tone")).toBe("warning");
    expect(conn.textContent).toContain("GeoSite · google");
    expect(within(conn as HTMLElement).getByText("WARN")).toBeTruthy();
    expect(document.querySelector(".vl-logs-list img")).toBeNull();
    expect(payloads()).toEqual(['<img src=x onerror="alert(1)">']);
  });

  it("freezes the list under the pointer and shows what arrived once it leaves", async () => {
    await mounted();
    const list = document.querySelector(".vl-logs-list")!;
    fireEvent.pointerOver(list, { pointerType: "mouse" });
    await emit("logs://data", [entry(3)]);
    expect(payloads()).toEqual(["line 1", "line 2"]);
    fireEvent.pointerOut(list, { pointerType: "mouse" });
    expect(payloads()).toEqual(["line 1", "line 2", "line 3"]);
  });

  it("previews the redacted shown lines and exports the unredacted ones; a cancelled panel keeps the dialog", async () => {
    let written: unknown = false;
    shell.handle("export_log_lines", () => written);
    snapshot.entries = [entry(1, "a"), entry(2, "b", "warning")];
    await mounted();
    fireEvent.click(screen.getByRole("button", { name: "Export" }));
    const dialog = await screen.findByRole("dialog");
    expect(shell.callsOf("redact_log_lines")).toEqual([{ lines: ["[info] a", "[warning] b"] }]);
    expect(within(dialog).getByText(/R\[info\] a/)).toBeTruthy();
    expect(within(dialog).queryByText(/Only the newest/)).toBeNull();

    fireEvent.click(within(dialog).getByRole("button", { name: "Export" }));
    await waitFor(() => expect(shell.callsOf("export_log_lines")).toHaveLength(1));
    expect(shell.callsOf("export_log_lines")[0]).toEqual({ lines: ["[info] a", "[warning] b"] });
    expect(screen.getByRole("dialog")).toBeTruthy();

    written = true;
    fireEvent.click(within(dialog).getByRole("button", { name: "Export" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(published("success", "logs-export").map((n) => n.description)).toEqual(["Exported"]);
  });

  it("exports only the newest lines that fit 4 MiB and says so", async () => {
    // Five lines of a little over 1 MiB each: the redaction would refuse them all together.
    snapshot.entries = Array.from({ length: 5 }, (_, i) => entry(i + 1, `${i + 1}${"x".repeat(1024 * 1024)}`));
    snapshot.sequence = 5;
    await mounted();
    fireEvent.click(screen.getByRole("button", { name: "Export" }));
    const dialog = await screen.findByRole("dialog");
    const [{ lines }] = shell.callsOf("redact_log_lines") as [{ lines: string[] }];
    expect(lines.map((l) => l.slice(0, 8))).toEqual(["[info] 3", "[info] 4", "[info] 5"]);
    expect(within(dialog).getByText(/Only the newest 3 of 5 entries are exported/)).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Export" }));
    await waitFor(() => expect(shell.callsOf("export_log_lines")).toHaveLength(1));
    expect(shell.callsOf("export_log_lines")[0]).toEqual({ lines });
  });

  it("reports a failed export under its source and keeps the entries", async () => {
    shell.handle("redact_log_lines", () => {
      throw "Log selection is too large";
    });
    await mounted();
    fireEvent.click(screen.getByRole("button", { name: "Export" }));
    await waitFor(() => expect(published("error", "logs-export")).toHaveLength(1));
    expect(published("error", "logs-export")[0]!.details).toBe("Log selection is too large");
    expect(payloads()).toEqual(["line 1", "line 2"]);
  });

  it("clears through the cache and shows what the clear's snapshot holds", async () => {
    shell.handle("clear_logs", () => ({
      entries: [entry(9, "after clear")],
      sequence: 9,
      connected: true,
      generation: 2,
    }));
    await mounted();
    fireEvent.click(screen.getByRole("button", { name: "Clear" }));
    await waitFor(() => expect(payloads()).toEqual(["after clear"]));
    // Older sequences arriving late stay out.
    await emit("logs://data", [entry(5), entry(10)]);
    expect(payloads()).toEqual(["after clear", "line 10"]);
  });

  it("keeps its entries when the clear fails and reports it", async () => {
    shell.handle("clear_logs", () => {
      throw "clear failed";
    });
    await mounted();
    fireEvent.click(screen.getByRole("button", { name: "Clear" }));
    await waitFor(() => expect(published("error", "logs-clear")).toHaveLength(1));
    await emit("logs://data", [entry(3)]);
    expect(payloads()).toEqual(["line 1", "line 2", "line 3"]);
  });

  it("copies one line in redacted form", async () => {
    const copied: string[] = [];
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: async (text: string) => void copied.push(text) },
    });
    await mounted();
    fireEvent.click(screen.getAllByRole("button", { name: "Copy line" })[0]!);
    await waitFor(() => expect(copied).toEqual(["R[info] line 1"]));
    expect(screen.getAllByRole("button", { name: "Copied" })).toHaveLength(1);
  });
});

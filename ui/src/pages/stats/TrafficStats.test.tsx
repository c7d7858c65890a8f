import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { setLanguage } from "../../i18n";
import { installFakeShell, setDocumentHidden, type FakeShell } from "../../ipc/testing";
import { localDayKey } from "./model";
import { TrafficStats } from "./TrafficStats";

let shell: FakeShell;
let control: { paused: boolean; warning: string | null };

const today = localDayKey(new Date());
const report = (down: number) => ({
  daily: [{ key: today, up: 100, down }],
  domains: [
    { key: "example.com", up: 50, down: 250 },
    { key: "__other__", up: 50, down: 50 },
  ],
  nodes: [],
});

beforeAll(() => setLanguage("en"));
beforeEach(() => {
  shell = installFakeShell();
  control = { paused: false, warning: null };
  for (const cmd of ["diag_log", "notification_resolve", "traffic_stats_clear"]) shell.handle(cmd, () => null);
  shell.handle("notification_publish", () => "n");
  shell.handle("traffic_stats_control", () => ({ ...control }));
  shell.handle("traffic_stats_set_paused", (args) => {
    control.paused = args.paused as boolean;
    return null;
  });
  shell.handle("traffic_stats", () => report(300));
});
afterEach(() => {
  cleanup();
  shell.remove();
});

const published = (kind: string, source: string) =>
  shell
    .callsOf("notification_publish")
    .map((c) => c.notice as { kind: string; source: string; description: string; details: string })
    .filter((n) => n.kind === kind && n.source === source);

// A button once it takes clicks (pause and resume wait for the first control reply).
async function enabled(name: string) {
  const button = await screen.findByRole("button", { name });
  await waitFor(() => expect((button as HTMLButtonElement).disabled).toBe(false));
  return button;
}

describe("Stats view", () => {
  it("reads control and the 7-day report on mount and draws its bars and rankings", async () => {
    render(<TrafficStats />);
    await screen.findByText("Top domains");
    expect(shell.callsOf("traffic_stats")).toEqual([{ days: 7 }]);
    expect(shell.callsOf("traffic_stats_control")).toHaveLength(1);
    expect(document.querySelectorAll(".vl-stats-bar")).toHaveLength(7);
    expect(document.querySelectorAll(".vl-stats-bar[data-missing]")).toHaveLength(6);
    expect(screen.getAllByRole("button", { name: /· No data$/ })).toHaveLength(6);
    expect(screen.getByText("Others (hosts/nodes beyond the per-day cap)")).toBeTruthy();
    // example.com: 300 of the period's 400 bytes.
    expect(screen.getByText("75.0%")).toBeTruthy();
    expect(screen.getByText("No data")).toBeTruthy(); // the empty node ranking
  });

  it("never shows a report read for another range than the current one", async () => {
    let release: (v: unknown) => void = () => {};
    shell.handle("traffic_stats", (args) =>
      args.days === 7 ? new Promise((resolve) => (release = () => resolve(report(700)))) : report(300),
    );
    render(<TrafficStats />);
    await waitFor(() => expect(shell.callsOf("traffic_stats")).toHaveLength(1));
    fireEvent.click(screen.getByRole("radio", { name: "30 days" }));
    await screen.findByText("Top domains");
    expect(document.querySelectorAll(".vl-stats-bar")).toHaveLength(30);
    await act(async () => release(null));
    expect(document.querySelectorAll(".vl-stats-bar")).toHaveLength(30);
    expect(document.querySelector(".vl-stats-overview b")!.textContent).toBe("400.0 B");
  });

  it("pauses and resumes recording with their notices", async () => {
    render(<TrafficStats />);
    fireEvent.click(await enabled("Pause recording"));
    const resume = await enabled("Resume recording");
    expect(screen.getByText(/Recording is paused/)).toBeTruthy();
    fireEvent.click(resume);
    await waitFor(() =>
      expect(shell.callsOf("traffic_stats_set_paused")).toEqual([{ paused: true }, { paused: false }]),
    );
    await enabled("Pause recording");
    expect(published("info", "stats-control").map((n) => n.description)).toEqual([
      "Traffic recording paused",
      "Traffic recording resumed",
    ]);
  });

  it("shows a stats warning at each control read, and a failed pause as an error followed by a control read", async () => {
    control.warning = "traffic statistics too large";
    shell.handle("traffic_stats_set_paused", () => {
      throw "traffic statistics too large";
    });
    render(<TrafficStats />);
    await waitFor(() => expect(published("error", "stats-control")).toHaveLength(1));
    fireEvent.click(await enabled("Pause recording"));
    await waitFor(() => expect(published("error", "stats-control")).toHaveLength(3));
    expect(shell.callsOf("traffic_stats_control")).toHaveLength(2);
    expect(published("error", "stats-control").map((n) => n.details)).toEqual(
      Array(3).fill("traffic statistics too large"),
    );
  });

  it("clears: forgets the report, reads control again and says so", async () => {
    render(<TrafficStats />);
    await screen.findByText("Top domains");
    shell.handle("traffic_stats", () => ({ daily: [], domains: [], nodes: [] }));
    fireEvent.click(await enabled("Clear local stats"));
    await screen.findByText("No stats yet");
    expect(shell.callsOf("traffic_stats_clear")).toHaveLength(1);
    expect(shell.callsOf("traffic_stats_control")).toHaveLength(2);
    expect(published("info", "stats-clear").map((n) => n.description)).toEqual(["Stats cleared"]);
  });

  it("rests its poll while the window is hidden and reads the report as soon as it is seen again", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      render(<TrafficStats />);
      await screen.findByText("Top domains");
      expect(shell.callsOf("traffic_stats")).toHaveLength(1);
      act(() => setDocumentHidden(true));
      await act(() => vi.advanceTimersByTimeAsync(95_000));
      expect(shell.callsOf("traffic_stats")).toHaveLength(1);
      shell.handle("traffic_stats", () => report(700));
      act(() => setDocumentHidden(false));
      await screen.findByText("37.5%"); // example.com: 300 of the period's 800 bytes
      expect(shell.callsOf("traffic_stats")).toEqual([{ days: 7 }, { days: 7 }]);
      await act(() => vi.advanceTimersByTimeAsync(30_000));
      expect(shell.callsOf("traffic_stats")).toHaveLength(3);
    } finally {
      setDocumentHidden(false);
      vi.useRealTimers();
    }
  });

  it("keeps the previous report after a quiet load fails, without a notice; a failed normal load notifies", async () => {
    render(<TrafficStats />);
    await screen.findByText("Top domains");
    shell.handle("traffic_stats", () => {
      throw "stats unavailable";
    });
    // An action ends with a quiet load.
    fireEvent.click(await enabled("Pause recording"));
    await screen.findByText(/Could not load stats · Previous period/);
    expect(screen.getByText("Top domains")).toBeTruthy();
    expect(published("error", "stats-load")).toHaveLength(0);
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await waitFor(() => expect(published("error", "stats-load")).toHaveLength(1));
  });
});

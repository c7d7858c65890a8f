import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { setLanguage } from "../../i18n";
import { installFakeShell, type FakeShell } from "../../ipc/testing";
import { SiteConnectivity } from "./SiteConnectivity";

let shell: FakeShell;
beforeAll(() => setLanguage("en"));
beforeEach(() => {
  shell = installFakeShell();
  for (const cmd of ["diag_log", "notification_resolve"]) shell.handle(cmd, () => null);
  shell.handle("notification_publish", () => "n");
  shell.handle("core_status", () => ({ state: "Running" }));
});
afterEach(() => {
  cleanup();
  shell.remove();
});

const settle = () => act(() => new Promise((r) => setTimeout(r, 20)));
const line = (id: string) => document.querySelector(`[data-site="${id}"]`) as HTMLElement;
const CONTEXT_CHANGED = "Path changed. These are previous results; test again.";

describe("site connectivity dialog", () => {
  it("shows each site's result with its path and flags a path that changed during the test", async () => {
    const chains = [
      ["HK 01", "Proxy"],
      ["JP 02", "Proxy"],
    ];
    shell.handle("current_outbound", () => ({ mode: "rule", node: "x", delay_ms: null, chain: chains.shift() }));
    shell.handle("test_site", (args) => {
      if (args.id === "x") throw "proxy refused";
      if (args.id === "google")
        return { id: "google", status: "restricted", http_status: 429, latency_ms: 80, error: null };
      if (args.id === "github")
        return { id: "github", status: "error", http_status: null, latency_ms: null, error: "tls" };
      return { id: args.id, status: "ok", http_status: 204, latency_ms: 120, error: null };
    });
    render(<SiteConnectivity open groups={[]} onClose={() => {}} />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Test all" }));
    await settle();
    expect(line("youtube").textContent).toContain("Reachable");
    expect(line("youtube").textContent).toContain("Outbound: HK 01 → Proxy");
    expect(line("youtube").textContent).toContain("120 ms");
    expect(line("x").textContent).toContain("Network error");
    expect(line("google").textContent).toContain("HTTP 429");
    expect(line("github").textContent).toContain("TLS handshake failed");
    expect(screen.getByText(CONTEXT_CHANGED)).toBeTruthy();
    expect(
      screen.getByText("The site responded but restricted the request; the proxy path was reachable."),
    ).toBeTruthy();
    const notice = shell
      .callsOf("notification_publish")
      .map((a) => a.notice as Record<string, unknown>)
      .at(-1);
    expect(notice).toMatchObject({ kind: "error", source: "site-connectivity-test", details: "proxy refused" });
  });

  it("tests nothing while the engine is stopped, and says so", async () => {
    shell.handle("core_status", () => ({ state: "Stopped" }));
    render(<SiteConnectivity open groups={[]} onClose={() => {}} />);
    await settle();
    expect((screen.getByRole("button", { name: "Test all" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("The core is stopped. Enable the system proxy or start the core first.")).toBeTruthy();
  });
});

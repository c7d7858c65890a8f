import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { lookup, setLanguage } from "../../i18n";
import { deferred, installFakeShell, type FakeShell } from "../../ipc/testing";
import { notice } from "../../notices/fixtures";
import type { Notice } from "../../notices/model";
import { NotificationProvider } from "../../notices/NotificationProvider";
import { Diagnostics } from "./Diagnostics";

let shell: FakeShell;
beforeAll(() => setLanguage("en"));
beforeEach(() => {
  shell = installFakeShell();
  for (const cmd of ["diag_log", "notification_resolve"]) shell.handle(cmd, () => null);
  shell.handle("notification_publish", () => "n");
  shell.handle("sysproxy_fault_evidence", () => null);
});
afterEach(() => {
  cleanup();
  shell.remove();
  vi.useRealTimers();
});

const settle = () => act(() => new Promise((r) => setTimeout(r, 30)));
const IDS = ["core_running", "controller", "config_renders", "listener", "sysproxy", "proxied_traffic", "dns_direct"];
const context = {
  os: "macos",
  os_version: null,
  engine: "mihomo",
  core_state: "running",
  core_version: null,
  proxy: "off",
  tun: "off",
  mixed_port: 7890,
};

function answerRuns(rowFor: (id: string) => { ok: boolean; skipped?: boolean; detail?: string; fix?: string | null }) {
  shell.handle("run_diagnosis", async (args) => {
    const rows = IDS.map((id) => ({ id, skipped: false, detail: id, fix: null, ...rowFor(id) }));
    for (const row of rows) {
      shell.emit("diagnosis://progress", JSON.stringify({ run_id: args.runId, id: row.id, result: null }));
      shell.emit("diagnosis://progress", JSON.stringify({ run_id: args.runId, id: row.id, result: row }));
    }
    return { rows, context };
  });
}

function page(revision = { current: 0 }) {
  return render(<Diagnostics revision={revision} listeners={Promise.resolve()} appVersion="1.0" />);
}

describe("Diagnostics page", () => {
  it("runs the diagnosis and shows each row with its state", async () => {
    answerRuns((id) =>
      id === "listener" ? { ok: false, detail: "Connection refused", fix: "restart_core" } : { ok: true },
    );
    page();
    await settle();
    fireEvent.click(document.getElementById("vl-diag-run")!);
    await settle();
    for (const id of IDS) expect(document.getElementById(`vl-check-${id}`)).toBeTruthy();
    const listener = document.getElementById("vl-check-listener")!;
    expect(listener.dataset.state).toBe("failed");
    expect(listener.textContent).toContain("Connection refused");
    expect(listener.textContent).toContain(lookup("diag.fix.restart_core"));
    expect(document.getElementById("vl-check-dns_direct")!.dataset.state).toBe("passed");
    expect(screen.getByText(lookup("diag.resultIssues", { n: 1 }))).toBeTruthy();
    expect(shell.callsOf("run_diagnosis")).toHaveLength(1);
  });

  it("turns a run incomplete when the connection changes during it", async () => {
    const revision = { current: 0 };
    shell.handle("run_diagnosis", () => {
      revision.current += 1; // a core://status arrives while the checks run
      return { rows: [], context };
    });
    page(revision);
    await settle();
    fireEvent.click(document.getElementById("vl-diag-run")!);
    await settle();
    expect(screen.getAllByText(lookup("diag.incomplete")).length).toBeGreaterThan(0);
  });

  it("goes to the first-connection setup when the core cannot start, without a second run", async () => {
    answerRuns((id) => (id === "core_running" ? { ok: false, fix: "start_core" } : { ok: true }));
    shell.handle("active_profile_id", () => null);
    shell.handle("get_engine_config", () => ({ core_installed: true }));
    const gotos: string[] = [];
    const onGoto = (e: Event) => gotos.push((e as CustomEvent<string>).detail);
    window.addEventListener("vl:goto", onGoto);
    page();
    await settle();
    fireEvent.click(document.getElementById("vl-diag-run")!);
    await settle();
    fireEvent.click(screen.getByText(lookup("diag.fix.start_core")));
    await settle();
    window.removeEventListener("vl:goto", onGoto);
    expect(JSON.parse(gotos[0]!)).toEqual({ page: "home", control: "vl-first-connection" });
    expect(shell.callsOf("core_start")).toHaveLength(0);
    expect(shell.callsOf("run_diagnosis")).toHaveLength(1);
  });

  it("runs again by itself after a restart fix", async () => {
    answerRuns((id) => (id === "controller" ? { ok: false, fix: "restart_core" } : { ok: true }));
    shell.handle("core_restart", () => null);
    page();
    await settle();
    fireEvent.click(document.getElementById("vl-diag-run")!);
    await settle();
    fireEvent.click(screen.getByText(lookup("diag.fix.restart_core")));
    await settle();
    await settle();
    expect(shell.callsOf("core_restart")).toHaveLength(1);
    expect(shell.callsOf("run_diagnosis")).toHaveLength(2);
  });

  it("knows a core restart that another surface started: no fix meanwhile, and the run button says why", async () => {
    answerRuns((id) => (id === "listener" ? { ok: false, fix: "disable_sysproxy" } : { ok: true }));
    shell.handle("notification_snapshot", () => ({ revision: 1, active: [], history: [], navigateTo: null }));
    render(
      <NotificationProvider>
        <Diagnostics revision={{ current: 0 }} listeners={Promise.resolve()} appVersion="1.0" />
      </NotificationProvider>,
    );
    await settle();
    fireEvent.click(document.getElementById("vl-diag-run")!);
    await settle();
    const fixButton = () => screen.getByText(lookup("diag.fix.disable_sysproxy")).closest("button")!;
    const runButton = () => document.getElementById("vl-diag-run")!;
    expect(fixButton().disabled).toBe(false);
    const restart = (revision: number, kind: string) =>
      act(() =>
        shell.emit("app://notifications", {
          revision,
          active: [],
          history: [
            notice({
              id: "r",
              kind: kind as Notice["kind"],
              code: "core.restarting",
              source: "core-restart",
              operationId: "core-restart",
            }),
          ],
          navigateTo: null,
        }),
      );
    restart(2, "progress");
    expect(fixButton().disabled).toBe(true);
    expect([runButton().textContent, runButton().getAttribute("aria-busy")]).toEqual(["Restarting core…", "true"]);
    fireEvent.click(fixButton());
    await settle();
    expect(shell.callsOf("diagnosis_disable_sysproxy")).toHaveLength(0);
    restart(3, "success");
    expect(fixButton().disabled).toBe(false);
    expect(runButton().textContent).toBe(lookup("diag.rerun"));
  });

  it("shows the fault record with its layers, counting a reviewed layer as passed", async () => {
    const ok = { class: "ok", httpStatus: 204 };
    const t = { class: "timeout", httpStatus: null };
    shell.handle("sysproxy_fault_evidence", () => ({
      latest: {
        mode: "sysproxy",
        startedAtMs: 0,
        resolvedAtMs: null,
        recovery: null,
        superseded: false,
        legacy: false,
        profileId: "p",
        mixedPort: 7890,
        sysproxyObserved: ["Wi-Fi → 127.0.0.1:7890", "Wi-Fi → 127.0.0.1:7890", "Ethernet → 127.0.0.1:7890"],
        mixedPortOk: true,
        controller: { class: "ok", httpStatus: 200 },
        directPath: "unverified",
        directCn: { primary: t, review: ok },
        directGlobal: { primary: ok, review: null },
        proxyHttps: { primary: t, review: t },
      },
      previous: null,
    }));
    page();
    await settle();
    const card = document.querySelector(".vl-fault-card")!;
    expect(card.textContent).toContain(lookup("fault.probeFailed", { n: 1 }));
    fireEvent.click(card.querySelector("button")!);
    expect(card.textContent).toContain(lookup("fault.observedAll", { n: 3 }));
    expect(card.textContent).toContain("Wi-Fi ×2");
  });
});

describe("DNS probe panel", () => {
  it("runs a check and shows both paths with the verdict", async () => {
    shell.handle("diagnose_dns", (args) => ({
      profile_id: "p1",
      config_revision: 1,
      domain: String(args.domain).toLowerCase(),
      record_type: args.recordType,
      at_ms: 0,
      engine: "mihomo",
      core_running: true,
      core_pid: 7,
      core_version: "1.19.0",
      dns_mode: "inherit",
      system: { state: "ok", ms: 3, rcode: null, answers: ["192.0.2.1"], ttl: null, note: null },
      kernel: { state: "nxdomain", ms: 4, rcode: 3, answers: [], ttl: null, note: null },
      verdict: "system_only",
      hosts_override: false,
      unknown_fields: ["upstream", "cache", "kernel_time"],
    }));
    page();
    await settle();
    fireEvent.click(document.querySelector(".vl-dnsprobe-check-toggle")!);
    const run = document.getElementById("vl-dnsprobe-run") as HTMLButtonElement;
    expect(run.disabled).toBe(true);
    fireEvent.change(document.getElementById("vl-dnsprobe-domain")!, { target: { value: " Example.com " } });
    fireEvent.submit(document.querySelector(".vl-dnsprobe-form")!);
    await settle();
    expect(shell.callsOf("diagnose_dns")).toEqual([{ domain: "Example.com", recordType: "A" }]);
    const result = document.querySelector(".vl-dnsprobe-result")!;
    expect(result.querySelector(".vl-dnsprobe-verdict")!.textContent).toBe(lookup("dnsprobe.verdict.system_only"));
    expect(result.textContent).toContain("192.0.2.1");
    expect(result.textContent).toContain(lookup("dnsprobe.state.nxdomain"));
  });

  it("a cancelled check answering late neither shows its answer nor ends the newer check", async () => {
    const answers = new Map<string, ReturnType<typeof deferred>>();
    shell.handle("diagnose_dns", (args) => {
      const answer = deferred();
      answers.set(String(args.domain), answer);
      return answer.promise;
    });
    const probe = (domain: string) => ({
      profile_id: "p1",
      config_revision: 1,
      domain,
      record_type: "A",
      at_ms: 0,
      engine: "mihomo",
      core_running: true,
      core_pid: 7,
      core_version: "1.19.0",
      dns_mode: "inherit",
      system: {
        state: "ok",
        ms: 3,
        rcode: null,
        answers: [domain === "a.example" ? "192.0.2.1" : "198.51.100.2"],
        ttl: null,
        note: null,
      },
      kernel: { state: "ok", ms: 4, rcode: null, answers: [], ttl: null, note: null },
      verdict: "consistent",
      hosts_override: false,
      unknown_fields: [],
    });
    const check = (domain: string) => {
      fireEvent.change(document.getElementById("vl-dnsprobe-domain")!, { target: { value: domain } });
      fireEvent.submit(document.querySelector(".vl-dnsprobe-form")!);
    };
    page();
    await settle();
    fireEvent.click(document.querySelector(".vl-dnsprobe-check-toggle")!);
    check("a.example");
    await settle();
    fireEvent.click(screen.getByRole("button", { name: lookup("pr.cancel") }));
    check("b.example");
    await settle();
    answers.get("a.example")!.resolve(probe("a.example"));
    await settle();
    expect(document.querySelector(".vl-dnsprobe-result")).toBeNull();
    expect(screen.getByRole("button", { name: lookup("pr.cancel") })).toBeTruthy();
    answers.get("b.example")!.resolve(probe("b.example"));
    await settle();
    expect(document.querySelector(".vl-dnsprobe-result")!.textContent).toContain("198.51.100.2");
    expect(screen.queryByRole("button", { name: lookup("pr.cancel") })).toBeNull();
  });

  it("shows the native refusal as the panel's error", async () => {
    shell.handle("diagnose_dns", () => {
      throw "DNS check is still running; try again shortly";
    });
    page();
    await settle();
    fireEvent.click(document.querySelector(".vl-dnsprobe-check-toggle")!);
    fireEvent.change(document.getElementById("vl-dnsprobe-domain")!, { target: { value: "example.com" } });
    fireEvent.submit(document.querySelector(".vl-dnsprobe-form")!);
    await settle();
    expect(document.querySelector(".vl-dnsprobe-error")!.textContent).toBe(
      "DNS check is still running; try again shortly",
    );
    const notice = shell
      .callsOf("notification_publish")
      .map((a) => a.notice as Record<string, unknown>)
      .at(-1);
    expect(notice).toMatchObject({ kind: "error", source: "diagnostics-dns" });
  });
});

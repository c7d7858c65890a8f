import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeShell, type FakeShell } from "../../ipc/testing";
import { applyCoexistFindings, freshCoexistMemory, type CoexistFinding } from "./coexist";

const TEXTS = { coexistTitle: "Another proxy", coexistHint: "Keep one", sysproxyLostTitle: "Lost" };
const tunnel: CoexistFinding = { kind: "tunnel", detail: "Interface utun5 owns the default route" };
const core: CoexistFinding = { kind: "core", detail: "Other proxy core process detected: /opt/mihomo" };
const lost: CoexistFinding = { kind: "sysproxy-lost", detail: "System proxy settings were cleared" };

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell();
  shell.handle("notification_publish", () => "id");
  shell.handle("notification_resolve", () => null);
});
afterEach(() => shell.remove());

const settle = () => new Promise((r) => setTimeout(r, 0));
type Published = { notice: Record<string, unknown> };
const published = () => shell.callsOf("notification_publish").map((c) => (c as Published).notice);

describe("coexistence answers", () => {
  it("publish nothing for core findings alone, then one warning holding every detail, then resolved once", async () => {
    let memory = applyCoexistFindings([core], freshCoexistMemory(), TEXTS);
    await settle();
    expect(published()).toEqual([]);

    memory = applyCoexistFindings([tunnel, core], memory, TEXTS);
    await settle();
    expect(published()).toHaveLength(1);
    expect(published()[0]).toMatchObject({
      kind: "warning",
      title: "Another proxy",
      description: "Keep one",
      details: `${tunnel.detail}\n${core.detail}`,
      source: "coexist",
      operationId: "coexist",
      duration: 0,
      actions: ["diagnostics"],
    });

    memory = applyCoexistFindings([core], memory, TEXTS);
    memory = applyCoexistFindings([core], memory, TEXTS);
    await settle();
    const resolved = published().filter((n) => n.code === "coexist.resolved");
    expect(resolved).toHaveLength(1);
    expect(resolved[0]).toMatchObject({ kind: "success", source: "coexist", operationId: "coexist" });
  });

  it("warn once about a lost system proxy and resolve its notices when it is back", async () => {
    let memory = applyCoexistFindings([], freshCoexistMemory(), TEXTS);
    await settle();
    expect(shell.callsOf("notification_resolve")).toEqual([{ source: "coexist-sysproxy-lost" }]);

    memory = applyCoexistFindings([lost], memory, TEXTS);
    memory = applyCoexistFindings([lost], memory, TEXTS);
    await settle();
    const warnings = published().filter((n) => n.source === "coexist-sysproxy-lost");
    expect(warnings).toHaveLength(1);
    expect(warnings[0]).toMatchObject({ kind: "warning", title: "Lost", description: lost.detail, duration: 0 });

    applyCoexistFindings([], memory, TEXTS);
    await settle();
    expect(shell.callsOf("notification_resolve")).toHaveLength(2);
  });
});

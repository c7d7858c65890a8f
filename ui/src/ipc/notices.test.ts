import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { actionsForSource, isRestartingError, publishNotice, resolveNotices, uiNotices } from "./notices";
import { installFakeShell, type FakeShell } from "./testing";

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell();
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  shell.remove();
  vi.restoreAllMocks();
});

const later = (ms: number) => new Promise((r) => setTimeout(r, ms));

describe("notice delivery", () => {
  it("publishes the caller's fields over the default record", async () => {
    shell.handle("notification_publish", () => "n1");
    await publishNotice({ kind: "success", title: "Saved", source: "settings-port" });
    expect(shell.callsOf("notification_publish")).toEqual([
      {
        notice: {
          id: "",
          code: "",
          title: "Saved",
          titleKey: "",
          description: "",
          details: "",
          operationId: "",
          dedupeKey: "",
          source: "settings-port",
          duration: null,
          actions: [],
          progress: null,
          kind: "success",
        },
      },
    ]);
  });

  it("delivers same-key publishes in issue order even when the first fails, and never rejects", async () => {
    const order: string[] = [];
    shell.handle("notification_publish", async (args) => {
      const title = (args.notice as { title: string }).title;
      if (title === "first") {
        await later(20);
        order.push(title);
        throw "store busy";
      }
      order.push(title);
      return "id";
    });
    const a = publishNotice({ kind: "info", dedupeKey: "k", title: "first" });
    const b = publishNotice({ kind: "info", dedupeKey: "k", title: "second" });
    const c = publishNotice({ kind: "info", dedupeKey: "other", title: "third" });
    await Promise.all([a, b, c]);
    // The other key did not wait for the slow first one.
    expect(order).toEqual(["third", "first", "second"]);
    expect(console.error).toHaveBeenCalledWith("notification delivery failed", "store busy");
  });

  it("sends code on resolve only when given", async () => {
    shell.handle("notification_resolve", () => null);
    await resolveNotices("import");
    await resolveNotices("import", "core.restarting");
    expect(shell.callsOf("notification_resolve")).toEqual([
      { source: "import" },
      { source: "import", code: "core.restarting" },
    ]);
  });
});

describe("actionsForSource", () => {
  it.each<[string, string[]]>([
    ["terminal-proxy-copy", []],
    ["settings-export", []],
    ["profile-export", []],
    ["settings-port", ["settings"]],
    ["update-check", ["settings"]],
    ["profile-import", ["profiles"]],
    ["snapshot-restore", ["profiles"]],
    ["logs-open", ["logs"]],
    ["platform-capabilities", ["diagnostics"]],
    ["app-settings-read", ["diagnostics"]],
  ])("%s -> %j", (source, actions) => {
    expect(actionsForSource(source)).toEqual(actions);
  });
});

describe("uiNotices", () => {
  it("publishes an error with its text, source as operation id and the source's actions", async () => {
    shell.handle("notification_publish", () => "id");
    uiNotices.error(new Error("disk full"), "profile-import");
    await later(0);
    expect(shell.callsOf("notification_publish")[0]!.notice).toMatchObject({
      kind: "error",
      details: "disk full",
      source: "profile-import",
      operationId: "profile-import",
      actions: ["profiles"],
    });
  });

  it("turns an engine-restarting refusal into an information notice resolved once the engine runs", async () => {
    shell.handle("notification_publish", () => "id");
    shell.handle("notification_resolve", () => null);
    expect(isRestartingError("refused (core:restarting)")).toBe(true);
    uiNotices.error("refused (core:restarting)", "proxy-select");
    await later(0);
    expect(shell.callsOf("notification_publish")[0]!.notice).toMatchObject({ kind: "info", code: "core.restarting" });
    uiNotices.resolveRestarting();
    uiNotices.resolveRestarting();
    await later(0);
    expect(shell.callsOf("notification_resolve")).toEqual([{ source: "proxy-select", code: "core.restarting" }]);
  });
});

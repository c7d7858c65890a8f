import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLanguage } from "../i18n";
import { uiNotices } from "../ipc/notices";
import { installFakeShell, type FakeShell } from "../ipc/testing";
import { notices } from "./publisher";

let shell: FakeShell;
beforeEach(() => {
  vi.useFakeTimers();
  shell = installFakeShell();
  shell.handle("notification_publish", () => "id");
  shell.handle("notification_resolve", () => null);
  setLanguage("en");
});
afterEach(() => {
  shell.remove();
  vi.useRealTimers();
  setLanguage("zh");
});

const published = () => shell.callsOf("notification_publish").map((a) => a.notice as Record<string, unknown>);
const task =
  <T>(ms: number, outcome: () => T) =>
  () =>
    new Promise<T>((resolve, reject) =>
      setTimeout(() => {
        try {
          resolve(outcome());
        } catch (error) {
          reject(error);
        }
      }, ms),
    );

async function runFor<T>(promise: Promise<T>, ms: number): Promise<T> {
  await vi.advanceTimersByTimeAsync(ms);
  return promise;
}

describe("run", () => {
  it("shows only the success notice for a task that ends within 800 ms", async () => {
    const result = await runFor(
      notices.run(
        "profile-rename",
        "Rename",
        task(300, () => 7),
        "Renamed",
      ),
      1000,
    );
    expect(result).toEqual({ ok: true, value: 7 });
    expect(published()).toHaveLength(1);
    expect(published()[0]).toMatchObject({
      kind: "success",
      title: "",
      description: "Renamed",
      source: "profile-rename",
      dedupeKey: "profile-rename",
      actions: [],
    });
    expect(published()[0]!.operationId).toMatch(/^profile-rename:\d+:\d+$/);
  });

  it("turns the progress notice of a slow task into its success, under one operation id", async () => {
    const run = notices.run(
      "update-profile",
      "Updating",
      task(2000, () => null),
      undefined,
      {
        nextActions: ["nodes"],
      },
    );
    await vi.advanceTimersByTimeAsync(900);
    expect(published().map((n) => n.kind)).toEqual(["progress"]);
    expect(published()[0]).toMatchObject({ title: "Updating", titleKey: "" });
    await runFor(run, 2000);
    const [progress, success] = published();
    expect(success).toMatchObject({ kind: "success", description: "Updating", actions: ["nodes"] });
    expect(success!.operationId).toBe(progress!.operationId);
  });

  it("gives each run its own operation id and leaves the title to the key when one is given", async () => {
    const a = notices.run(
      "s",
      "Title",
      task(900, () => 1),
      undefined,
      { titleKey: "nav.logs" },
    );
    const b = notices.run(
      "s",
      "Title",
      task(900, () => 2),
      undefined,
      { titleKey: "nav.logs" },
    );
    await runFor(Promise.all([a, b]), 1000);
    const progress = published().filter((n) => n.kind === "progress");
    expect(progress).toHaveLength(2);
    expect(progress.map((n) => [n.title, n.titleKey])).toEqual([
      ["", "nav.logs"],
      ["", "nav.logs"],
    ]);
    expect(progress[0]!.operationId).not.toBe(progress[1]!.operationId);
  });

  it("reports a failure as an error with its text and the source's actions, and never throws", async () => {
    const result = await runFor(
      notices.run(
        "logs-stream",
        "Follow logs",
        task(100, () => {
          throw new Error("socket closed");
        }),
      ),
      200,
    );
    expect(result.ok).toBe(false);
    expect(published()).toEqual([
      expect.objectContaining({ kind: "error", title: "Follow logs", details: "socket closed", actions: ["logs"] }),
    ]);
  });

  it("with error-only feedback publishes no progress or success and resolves the source instead", async () => {
    await runFor(
      notices.run(
        "proxies-load",
        "Load",
        task(2000, () => 1),
        undefined,
        { feedback: "error-only" },
      ),
      2500,
    );
    expect(published()).toEqual([]);
    expect(shell.callsOf("notification_resolve")).toEqual([{ source: "proxies-load" }]);
  });

  it("reports an engine restart as information that is resolved once the engine runs", async () => {
    const result = await runFor(
      notices.run(
        "proxy-select",
        "Select",
        task(100, () => {
          throw "refused: core:restarting";
        }),
      ),
      200,
    );
    expect(result.ok).toBe(false);
    expect(published()).toEqual([
      expect.objectContaining({
        kind: "info",
        code: "core.restarting",
        description: "Restarting core…",
        title: "Select",
      }),
    ]);
    uiNotices.resolveRestarting();
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.callsOf("notification_resolve")).toEqual([{ source: "proxy-select", code: "core.restarting" }]);
  });
});

describe("the short forms", () => {
  it("publish with the source as operation id", async () => {
    await notices.start("import", "Importing", "sub.example");
    await notices.success("Imported 3 nodes", "import");
    await notices.info("Nothing changed", "import");
    expect(published().map((n) => [n.kind, n.title, n.description, n.source, n.operationId])).toEqual([
      ["progress", "Importing", "sub.example", "import", "import"],
      ["success", "", "Imported 3 nodes", "import", "import"],
      ["info", "", "Nothing changed", "import", "import"],
    ]);
  });
});

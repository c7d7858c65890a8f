import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { lookup, setLanguage } from "../i18n";
import { noticeTitle, progressCaption, rowBody, rowKind, rowTitle, toastBody } from "./content";
import { notice } from "./fixtures";
import { progressPercent, type Notice } from "./model";
import { NOTICE_TEXTS, noticeText } from "./texts";

beforeEach(() => setLanguage("en"));
afterEach(() => setLanguage("zh"));

describe("notice text table", () => {
  it("holds the 100 entries, each in two languages with the same placeholders", () => {
    const entries = Object.entries(NOTICE_TEXTS);
    expect(entries).toHaveLength(100);
    expect(entries.filter(([key]) => key.endsWith(".hint") || key.startsWith("stage."))).toHaveLength(16);
    const names = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
    for (const [key, [zh, en]] of entries) {
      expect({ key, differ: zh !== en, names: names(zh) }).toEqual({ key, differ: true, names: names(en) });
    }
  });

  it.each<[string, string, Record<string, number> | undefined, string]>([
    ["en", "cleared", { n: 3 }, "Cleared 3 completed records"],
    ["zh", "cleared", { n: 3 }, "已清除 3 条已完成记录"],
    ["en-US", "core.crashed", undefined, "内核运行异常"],
    ["en", "sysproxy.restoreFailed", undefined, "System proxy recovery is incomplete"],
    ["en", "no.such", undefined, "no.such"],
    ["en", "toString", undefined, "toString"],
  ])("in %s, %s with %j reads %j", (language, key, values, text) => {
    setLanguage(language);
    expect(noticeText(key, values)).toBe(text);
  });
});

describe("toast title and body", () => {
  it.each<[string, Partial<Notice>, string, string]>([
    ["general text of titleKey first", { titleKey: "nav.logs", title: "T", code: "core.crashed" }, "Logs", ""],
    ["then the title", { title: "Saved <b>x</b>", code: "core.crashed" }, "Saved <b>x</b>", ""],
    ["a titleKey outside the general table gives way to the title", { titleKey: "no.such", title: "T" }, "T", ""],
    [
      "… and to the code's text",
      { titleKey: "store.recovered", code: "store.recovered", kind: "warning" },
      "Configuration recovered",
      "",
    ],
    [
      "then the code's text",
      { code: "core.crashed", kind: "error" },
      "Core stopped unexpectedly",
      "The operation could not finish. Check the details before retrying.",
    ],
    ["then the kind's text", { kind: "warning" }, "Attention needed", ""],
    ["a code outside the table reads as itself", { code: "x.y" }, "x.y", ""],
    [
      "the description wins",
      { kind: "error", code: "sysproxy.restoreFailed", description: "port 7890" },
      "System proxy recovery is incomplete",
      "port 7890",
    ],
    [
      "an engine installation names its stage",
      { kind: "progress", code: "core.install", description: "downloading" },
      NOTICE_TEXTS["core.install"]![1],
      NOTICE_TEXTS["stage.downloading"]![1],
    ],
    [
      "restore failure shows its hint, not the failure hint",
      { kind: "error", code: "sysproxy.restoreFailed" },
      "System proxy recovery is incomplete",
      NOTICE_TEXTS["sysproxy.restoreFailed.hint"]![1],
    ],
    [
      "an error shows the failure hint before its code's hint",
      { kind: "error", code: "tun.manualRecovery" },
      NOTICE_TEXTS["tun.manualRecovery"]![1],
      "The operation could not finish. Check the details before retrying.",
    ],
    [
      "safe mode has a hint under another key",
      { kind: "warning", code: "core.safeMode" },
      "Started in safe mode",
      NOTICE_TEXTS["safeMode.hint"]![1],
    ],
    [
      "a warning shows its code's hint",
      { kind: "warning", code: "tun.externalProxy" },
      NOTICE_TEXTS["tun.externalProxy"]![1],
      NOTICE_TEXTS["tun.externalProxy.hint"]![1],
    ],
    ["no hint leaves the body empty", { kind: "success", code: "import.done" }, "Subscription imported", ""],
  ])("%s", (_, fields, title, body) => {
    const n = notice(fields);
    expect([noticeTitle(n, lookup), toastBody(n)]).toEqual([title, body]);
  });

  it.each<[Partial<Notice>, string]>([
    [{ code: "update.download" }, "Connecting to download…"],
    [{ code: "update.verifying" }, NOTICE_TEXTS["update.verifying.hint"]![1]],
    [{ code: "update.download", description: "12 MB of 40 MB" }, "12 MB of 40 MB"],
    [{ code: "x" }, ""],
  ])("progress caption of %j is %j", (fields, caption) => {
    expect(progressCaption(notice({ kind: "progress", ...fields }))).toBe(caption);
  });

  it.each<[number | null, number | null]>([
    [42.6, 43],
    [42.4, 42],
    [250, 100],
    [-3, 0],
    [Number.NaN, null],
    [null, null],
  ])("progress %s shows %s percent", (progress, percent) => {
    expect(progressPercent(progress)).toBe(percent);
  });
});

describe("history row", () => {
  it.each<[string, Partial<Notice>, string, string, string]>([
    [
      "a resolved error reads as a recovered success",
      { kind: "error", code: "core.crashed", resolvedAt: 5, description: "exit 2" },
      "success",
      "Core stopped unexpectedly · Recovered",
      "This issue has recovered. Original details remain available.",
    ],
    [
      "a code that says so keeps its title",
      { kind: "warning", code: "coexist.resolved", resolvedAt: 5 },
      "success",
      "Proxy conflict cleared",
      "This issue has recovered. Original details remain available.",
    ],
    [
      "the code's hint comes before the failure hint",
      { kind: "error", code: "tun.manualRecovery" },
      "error",
      NOTICE_TEXTS["tun.manualRecovery"]![1],
      NOTICE_TEXTS["tun.manualRecovery.hint"]![1],
    ],
    [
      "an error without hint shows the failure hint",
      { kind: "error", code: "core.crashed" },
      "error",
      "Core stopped unexpectedly",
      "The operation could not finish. Check the details before retrying.",
    ],
    [
      "safe mode",
      { kind: "error", code: "core.safeMode" },
      "error",
      "Started in safe mode",
      NOTICE_TEXTS["safeMode.hint"]![1],
    ],
    [
      "description with an install stage",
      { kind: "success", code: "core.install", description: "done" },
      "success",
      NOTICE_TEXTS["core.install"]![1],
      NOTICE_TEXTS["stage.done"]![1],
    ],
    ["an info without anything", { kind: "info" }, "info", "Information", ""],
  ])("%s", (_, fields, kind, title, body) => {
    const n = notice(fields);
    expect([rowKind(n), rowTitle(n, lookup), rowBody(n)]).toEqual([kind, title, body]);
  });
});

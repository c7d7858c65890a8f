// A notice published by the native side reaches the real main window: the store recovery at start
// (an unreadable store.json in the fresh HOME) publishes a warning, which shows as a toast, goes
// when the user dismisses it and stays in the history panel.
import assert from "node:assert/strict";
import { mkdirSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { By, until } from "selenium-webdriver";
import { dataDirOf, Session } from "./harness.mjs";

let s;
before(async () => {
  s = await Session.start({
    name: "notices",
    prepareHome(home) {
      const data = dataDirOf(home);
      mkdirSync(data, { recursive: true, mode: 0o700 });
      writeFileSync(join(data, "store.json"), '{"version": 1, "profiles": [', { mode: 0o600 });
    },
  });
});
after(async () => {
  if (s?.wd) await s.screenshot("final").catch(() => {});
  await s?.stop();
});

const snapshot = async () => {
  const reply = JSON.parse(await s.invoke("notification_snapshot"));
  assert.ok(reply.ok, JSON.stringify(reply));
  return reply.ok;
};
const text = (element) => s.wd.executeScript("return arguments[0].textContent", element);

const HOLDING = `[...(arguments[2] ?? document).querySelectorAll(arguments[0])].filter((e) => e.textContent.includes(arguments[1]))`;
// The elements among `selector` (below `root`, else in the document) whose text holds `needle`,
// found in one go: toasts come and go meanwhile.
const holding = (selector, needle, root = null) => s.wd.executeScript(`return ${HOLDING}`, selector, needle, root);
// How many there are, counted in the page: a wait for a leaving toast to go hands no element back,
// since the page may remove one after the script has found it and before the driver has taken it.
const countHolding = (selector, needle) => s.wd.executeScript(`return ${HOLDING}.length`, selector, needle, null);

// The recovery notice once it is among the toasts, with its toast. Other notices of the session
// (the page's own reports) may hold the two toast places: they are dismissed to make room.
async function recoveryToast(limitMs) {
  const end = Date.now() + limitMs;
  let last;
  while (Date.now() < end) {
    last = await snapshot();
    const notice = last.active.find((n) => n.code === "store.recovered");
    if (notice) {
      const [toast] = await holding(".vl-notification", notice.description);
      if (toast) {
        // The pointer rests on the toast, as a reader's does: its display time then holds, and a slow
        // machine cannot let it run out while the test looks at it.
        await s.wd.actions().move({ origin: toast }).perform();
        return { notice, toast };
      }
    } else if (last.history.some((n) => n.code === "store.recovered")) {
      for (const other of last.active) await s.invoke("notification_dismiss", { id: other.id });
    }
    await sleep(200);
  }
  assert.fail(`the recovery notice was not shown as a toast: ${JSON.stringify(last)}`);
}

test("the recovery notice shows as a toast, is dismissed, and stays in the history", async () => {
  // The unreadable file was set aside, so the warning comes from a real recovery.
  assert.ok(
    readdirSync(s.dataDir()).some((name) => name.startsWith("store.json.corrupt-")),
    "the unreadable store was not quarantined",
  );

  // The boot skeleton covers the page (and takes its clicks) until the page has started.
  await s.bootDone();
  const { notice, toast } = await recoveryToast(15000);
  assert.equal(notice.kind, "warning");
  assert.equal(notice.source, "store-recovery");
  assert.match(notice.details, /^source=default\nquarantined=.*store\.json\.corrupt-/);
  assert.match(await toast.getAttribute("class"), /\bwarning\b/);
  // Titled by its code in the window's language, not by its bare key.
  const title = await text(await toast.findElement(By.css(".vl-notification-title")));
  assert.ok(["配置已恢复", "Configuration recovered"].includes(title), title);
  await s.screenshot("toast");

  await s.clickReady(() => toast.findElement(By.css(".vl-notification-close")), "the toast's close button");
  await s.wd.wait(
    async () => (await countHolding(".vl-notification", notice.description)) === 0,
    30000,
    "the dismissed toast stays",
  );
  const after = await snapshot();
  assert.ok(!after.active.some((n) => n.id === notice.id));
  const kept = after.history.find((n) => n.id === notice.id);
  assert.ok(kept, "the dismissed notice left the history");
  assert.equal(kept.dismissed, true);

  await s.clickReady(By.css(".vl-notification-trigger"), "the history button");
  const panel = await s.wd.wait(until.elementLocated(By.id("notification-history-panel")), 30000, "no history panel");
  const rows = await holding(".vl-history-row", notice.description, panel);
  assert.equal(rows.length, 1);
  assert.match(await rows[0].getAttribute("class"), /\bwarning\b/);
  // While the history is open no toast is shown.
  assert.equal((await s.wd.findElements(By.css(".vl-notification"))).length, 0);
  await s.screenshot("history");
});

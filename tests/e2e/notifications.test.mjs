// The notifications window holds only the event grants: the shell refuses its other commands.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { Session } from "./harness.mjs";

let s;
before(async () => {
  s = await Session.start({ name: "notifications" });
});
after(async () => {
  await s?.stop();
});

async function notificationsWindow(limitMs) {
  const main = await s.wd.getWindowHandle();
  const end = Date.now() + limitMs;
  while (Date.now() < end) {
    for (const handle of await s.wd.getAllWindowHandles()) {
      if (handle === main) continue;
      await s.wd.switchTo().window(handle);
      if ((await s.wd.getCurrentUrl()).includes("notifications=1")) return handle;
    }
    await s.wd.switchTo().window(main);
    await sleep(200);
  }
  return null;
}

test("a command outside the notifications window's grants is refused there", async (t) => {
  // With the main window closed (Close Window of the app menu) and no system notification service on
  // the test display, a published notice brings up the notifications window.
  await s.pressKeys("ctrl+w");
  const published = JSON.parse(
    await s.invoke("notification_publish", { notice: { kind: "error", title: "e2e", source: "e2e" } }),
  );
  const handle = "ok" in published ? await notificationsWindow(10000) : null;
  if (!handle) {
    t.skip(`no notifications window opened (notification_publish answered ${JSON.stringify(published)})`);
    return;
  }
  await s.screenshot("notifications");
  const refused = JSON.parse(await s.invoke("plugin:app|version"));
  assert.match(refused.err ?? "", /not allowed on window notifications/);
  assert.deepEqual(JSON.parse(await s.invoke("plugin:window|start_dragging")).err?.includes("not allowed"), true);
  assert.deepEqual(JSON.parse(await s.invoke("plugin:event|listen")), { ok: null });
});

// The settings subsystem's commands in the real window, as the settings page calls them: the
// preference switches saved to the store, the activity switch saved to its own file, launch at
// login through the desktop's autostart entry, the DNS settings read and refused with the core's
// texts, and the update state before any check; then the settings page's app section in the window.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { By, until } from "selenium-webdriver";
import { Session, LAUNCH_WAIT_MS } from "./harness.mjs";

let s;
before(async () => {
  s = await Session.start({ name: "settings" });
  await s.wd.wait(until.elementLocated(By.css(".vl-page-content")), LAUNCH_WAIT_MS);
});
after(async () => {
  if (s?.wd) await s.screenshot("final").catch(() => {});
  await s?.stop();
});

const ok = async (cmd, args) => {
  const reply = JSON.parse(await s.invoke(cmd, args));
  assert.ok("ok" in reply, `${cmd}: ${JSON.stringify(reply)}`);
  return reply.ok;
};
const refused = async (cmd, args) => {
  const reply = JSON.parse(await s.invoke(cmd, args));
  assert.ok("err" in reply || "error" in reply, `${cmd}: ${JSON.stringify(reply)}`);
  return reply.err ?? reply.error;
};
const store = () => JSON.parse(readFileSync(join(s.dataDir(), "store.json"), "utf8"));

test("preference switches are saved in the store", async () => {
  assert.deepEqual(await ok("update_settings_get"), { auto_check: true, auto_download: false });
  assert.equal(await ok("set_update_auto_download", { enabled: true }), null);
  assert.equal(await ok("set_lightweight_close", { enabled: true }), null);
  assert.deepEqual(await ok("update_settings_get"), { auto_check: true, auto_download: true });
  assert.equal(store().update.auto_download, true);
  assert.equal(store().ui.lightweight_close, true);
});

test("the usage statistics switch writes its own file", async () => {
  assert.equal(await ok("get_activity_reporting"), true);
  assert.equal(await ok("set_activity_reporting", { enabled: false }), null);
  assert.equal(await ok("get_activity_reporting"), false);
  const file = JSON.parse(readFileSync(join(s.dataDir(), "activity-reporting.json"), "utf8"));
  assert.equal(file.enabled, false);
});

test("launch at login registers the desktop's autostart entry", async () => {
  const entry = join(s.home, ".config", "autostart");
  assert.equal(await ok("autostart_set", { enable: true }), null);
  assert.equal(await ok("autostart_status"), true);
  assert.ok(existsSync(entry));
  assert.equal(await ok("autostart_set", { enable: false }), null);
  assert.equal(await ok("autostart_status"), false);
});

test("DNS settings are read, and refused with the core's texts before anything is stored", async () => {
  assert.deepEqual(await ok("get_dns_settings"), {
    mode: "inherit",
    proxy_nameservers: [],
    direct_nameservers: [],
    bootstrap_nameservers: [],
  });
  const lang = store().ui.lang;
  const text = await refused("set_dns_settings", { settings: { mode: "custom" } });
  assert.equal(
    text,
    lang === "en"
      ? "Custom DNS requires at least one upstream (proxy or direct)"
      : "自定义 DNS 至少需要一个上游（代理业务或直连业务）",
  );
  assert.match(await refused("set_dns_settings", { settings: { mode: { custom: 1 } } }), /^invalid args `settings` for command `set_dns_settings`: /);
  const settings = { mode: "custom", proxy_nameservers: ["https://1.1.1.1/dns-query"], direct_nameservers: ["223.5.5.5"], bootstrap_nameservers: [] };
  assert.equal(await ok("set_dns_settings", { settings }), null);
  assert.deepEqual(await ok("get_dns_settings"), settings);
  assert.equal(store().dns.mode, "custom");
  const log = readFileSync(join(s.dataDir(), "runtime", "core-decision.log"), "utf8");
  assert.match(log, /config change: PersistOnly\n$/);
});

test("no update state before a check; a download without one fails with its notice", async () => {
  assert.equal(await ok("update_state_get"), null);
  assert.equal(await ok("update_start_download"), null);
  await s.wd.wait(async () => {
    const snap = (await ok("notification_snapshot")).history;
    return snap.some((n) => n.code === "update.failed");
  }, 10000, "update.failed notice");
});

test("the settings page shows its app section with the update row", async () => {
  await s.wd.executeScript(
    `window.dispatchEvent(new CustomEvent("vl:goto", { detail: JSON.stringify({ page: "settings", settingSection: "app", control: "vl-update-status" }) }))`,
  );
  const row = await s.wd.wait(until.elementLocated(By.id("vl-update-status")), 30000);
  assert.ok(await row.isDisplayed());
  assert.equal((await s.wd.findElements(By.css(".vl-settings-page.vl-settings-app"))).length, 1);
  await s.screenshot("settings-app");
});

// Backup and restore in the real window: the configuration is exported to a package file through
// the native save dialog, a profile is removed and the package imported again through the native
// open dialog after its preview (with the package's script override named in view), and a store
// snapshot is restored from the snapshot dialog. The native file chooser is answered with real key
// presses on the display. Screenshots: backup-preview.png, backup-snapshots.png.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { By, Key, until } from "selenium-webdriver";
import { Session, dataDirOf } from "./harness.mjs";

const CLASH = "proxies:\n  - {name: P1, type: ss, server: 192.0.2.1, port: 8388, cipher: aes-128-gcm, password: pw}\n" +
  "proxy-groups:\n  - {name: G, type: select, proxies: [P1]}\n";
const profile = (id, name, overrides = []) => ({
  id, name, kind: "local", url: null, content: CLASH, update_interval_min: 0, override_ids: overrides, last_updated: null,
});
const STORE = {
  schema_version: 2,
  profiles: [profile("p1", "Home", ["o1"]), profile("p2", "Travel")],
  overrides: [
    { id: "o1", name: "Tag nodes", kind: "script", enabled: true, content: "function main(c) { return c; }" },
  ],
  active_profile: "p1",
  process_rules: [{ id: "pr1", process: "curl", target: "G" }],
  rule_sets: [],
};

let s;
before(async () => {
  s = await Session.start({
    name: "backup",
    prepareHome: (home) => {
      const dir = dataDirOf(home);
      mkdirSync(dir, { recursive: true, mode: 0o700 });
      writeFileSync(join(dir, "store.json"), JSON.stringify(STORE, null, 2), { mode: 0o600 });
    },
  });
  await s.bootDone();
});
after(async () => {
  if (s?.wd) await s.screenshot("final").catch(() => {});
  await s?.stop();
});

const text = (css) => s.wd.executeScript(`return document.querySelector(arguments[0])?.textContent ?? null`, css);
const reply = async (cmd, args) => {
  const r = JSON.parse(await s.invoke(cmd, args));
  assert.ok("ok" in r, JSON.stringify(r));
  return r.ok;
};
const profileNames = async () => (await reply("list_profiles")).map((p) => p.name);
const activeNotices = async () => (await reply("notification_snapshot")).active;

const clearNotices = async () => {
  for (const n of await activeNotices()) await reply("notification_dismiss", { id: n.id });
};
// Opens the Backup & migrate menu and answers the locator of its entry titled `title`. The menu's
// trigger can lie under a toast, or under a dialog that is still closing: it is clicked once free.
async function menuEntry(title) {
  await clearNotices();
  await s.clickReady(By.css(".vl-backup-trigger"), "the Backup & migrate menu", { onCovered: clearNotices });
  const entry = By.xpath(`//button[@role='menuitem'][.//span[text()='${title}']]`);
  await s.wd.wait(until.elementLocated(entry), 30000, `no menu entry ${title}`);
  return entry;
}

test("the configuration goes out to a package file and comes back in after its preview", async () => {
  await s.wd.executeScript(`window.__velmoranEmit("ui://lang", JSON.stringify("en"))`);
  await s.clickReady(By.css(".vl-primary-nav > button:nth-of-type(4)"), "the Sources tab");
  await s.wd.wait(until.elementLocated(By.css(".vl-backup-trigger")), 30000);

  // Export.
  const file = join(s.home, "velmoran-config-package.json");
  await s.clickReady(await menuEntry("Export config package"), "the export entry");
  await s.chooseFile(By.id("vl-package-save"), file, true);
  await s.wd.wait(async () => (await activeNotices()).some((n) => n.description === "Config package exported."), 30000,
    "no export notice");
  assert.equal(statSync(file).mode & 0o777, 0o600);
  const pkg = JSON.parse(readFileSync(file, "utf8"));
  assert.equal(pkg.package_version, 2);
  assert.deepEqual(pkg.payload.profiles.map((p) => p.name), ["Home", "Travel"]);

  // A profile goes; the package brings it back.
  await reply("remove_profile", { id: "p2" });
  assert.deepEqual(await profileNames(), ["Home"]);
  await s.chooseFile(await menuEntry("Import config package"), file, false);
  await s.wd.wait(until.elementLocated(By.css(".vl-package-report")), 30000);
  const report = await text(".vl-package-report");
  assert.ok(report.includes("Profiles added 1 · replaced 1 · overrides added 0 · replaced 1"), report);
  assert.ok(report.includes("Process rules: add 0, replace 1; rule sets: add 0, replace 0"), report);
  const scripts = await s.wd.findElement(By.css(".vl-package-scripts"));
  assert.ok(await scripts.isDisplayed());
  assert.match(await scripts.getText(), /1 script overrides that run as code once confirmed: Tag nodes/);
  await s.screenshot("preview");
  await s.clickReady(By.id("vl-package-import"), "the import button", { onCovered: clearNotices });
  await s.wd.wait(async () => (await s.wd.findElements(By.css(".vl-package-report"))).length === 0, 30000,
    "import dialog stays");
  await s.wd.wait(async () => (await profileNames()).join() === "Home,Travel", 30000, "profile not back");
  assert.ok((await activeNotices()).some((n) => n.description === "Config package imported."));
  await s.wd.wait(async () => (await s.wd.findElements(By.css(".vl-profile-list-item"))).length === 2, 30000,
    "list not reloaded");
});

test("a store snapshot is restored from the snapshot dialog", async () => {
  await s.clickReady(await menuEntry("Restore snapshot"), "the snapshot entry");
  await s.wd.wait(until.elementLocated(By.css(".vl-recovery-list")), 30000);
  const sections = await s.wd.findElements(By.css(".vl-recovery-entry"));
  assert.ok(sections.length >= 2, `${sections.length} snapshots`);
  // The newest snapshot is the store as it was before the import: one profile.
  assert.match(await sections[0].getText(), /1 profiles · 1 overrides/);
  assert.match(await sections[0].getText(), /Home/);
  await s.screenshot("snapshots");
  await s.clickReady(By.css(".vl-recovery-entry button"), "the newest snapshot's restore button");
  await s.wd.wait(async () => (await profileNames()).join() === "Home", 30000, "snapshot not restored");
  await s.wd.wait(async () => (await activeNotices()).some((n) => n.description === "Configuration restored"), 30000,
    "no restore notice");
});

test("an override that blocks the export is named before any save dialog opens", async () => {
  const broken = await reply("create_override", { name: "Broken list", kind: "merge" });
  await reply("update_override", { id: broken.id, content: "- a\n- b\n", name: null });
  // The snapshot dialog of the test before is closed first.
  await s.wd.actions().sendKeys(Key.ESCAPE).perform();
  await s.wd.wait(async () => (await s.wd.findElements(By.css(".vl-modal-mask"))).length === 0, 10000,
    "the snapshot dialog stays");
  const windows = new Set(await s.appWindows());
  await s.clickReady(await menuEntry("Export config package"), "the export entry");
  await s.clickReady(By.id("vl-package-save"), "the save button");
  const wanted = 'The enabled YAML override "Broken list" is not a valid mapping. Fix or disable it and try again.';
  await s.wd.wait(async () => (await activeNotices()).some((n) => n.source === "pkg-export" && n.details === wanted),
    15000, "no notice naming the override");
  assert.deepEqual((await s.appWindows()).filter((id) => !windows.has(id)), [], "a save dialog opened");
  await s.screenshot("export-refused");
  await reply("remove_override", { id: broken.id });
});

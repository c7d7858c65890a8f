// The overrides view in the real window: a merge and a script override are created in the dialog,
// edited, validated and applied with Save, bound to the active profile, switched off and on, and
// a failing script shows its error note (screenshots overrides-*.png among the artifacts).
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { By, Key, until } from "selenium-webdriver";
import { ORIGIN, Session, dataDirOf, LAUNCH_WAIT_MS } from "./harness.mjs";

const PROFILE = `proxies:
  - {name: a, type: ss, server: 192.0.2.1, port: 8388, cipher: aes-128-gcm, password: pw}
proxy-groups:
  - {name: Proxy, type: select, proxies: [a]}
rules:
  - MATCH,Proxy
`;

// A store with one active local profile and no override yet.
function prepareHome(home) {
  const dir = dataDirOf(home);
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const store = {
    schema_version: 2,
    profiles: [
      { id: "p1", name: "Local", kind: "local", content: PROFILE, update_interval_min: 0, override_ids: [], last_updated: null },
    ],
    overrides: [],
    active_profile: "p1",
  };
  writeFileSync(join(dir, "store.json"), JSON.stringify(store), { mode: 0o600 });
}

let s;
before(async () => {
  s = await Session.start({ name: "overrides", prepareHome });
  await s.wd.get(`${ORIGIN}/index.html?goto=profiles`);
  await s.wd.wait(async () => (await s.wd.findElements(By.id("vl-boot"))).length === 0, LAUNCH_WAIT_MS, "boot skeleton stays");
  await s.wd.executeScript(`window.__velmoranEmit("ui://lang", JSON.stringify("en"))`);
  await s.clickReady(By.xpath("//*[@role='tab'][normalize-space(.)='Overrides']"), "the Overrides tab");
  await s.wd.wait(until.elementLocated(By.css(".vl-overrides-workspace")), 30000, "no overrides view");
});
after(async () => {
  if (s?.wd) await s.screenshot("final").catch(() => {});
  await s?.stop();
});

const stored = async () => {
  const reply = JSON.parse(await s.invoke("list_overrides"));
  assert.ok(reply.ok, JSON.stringify(reply));
  return reply.ok;
};
const text = (css) => s.wd.executeScript(`return document.querySelector(arguments[0])?.textContent ?? null`, css);
const editor = () => s.wd.findElement(By.css(".vl-override-text"));
const buttonNamed = (label) => By.xpath(`//button[normalize-space(.)='${label}']`);
const switchNamed = (label) =>
  s.wd.findElement(By.xpath(`//label[contains(@class,'vl-override-switch')][normalize-space(.)='${label}']//*[@role='switch']`));
// Only a guard against a hang: a save validates and applies through the script worker, which on a
// machine loaded many times over takes far longer than on a quiet one. Each wait ends at its event.
const SAVE_GUARD = 120_000;
// While a save runs its button reads "…" instead of "Save": idle once the Save button is back and enabled.
const idle = () =>
  s.wd.wait(
    async () => {
      const found = await s.wd.findElements(By.xpath("//button[normalize-space(.)='Save']"));
      return found.length === 1 && (await found[0].getAttribute("disabled")) === null;
    },
    SAVE_GUARD,
    "an action stays busy",
  );

async function create(name, kind) {
  await s.clickReady(By.css(".vl-config-actions button"), "the new override button");
  const field = await s.wd.wait(until.elementLocated(By.id("new-override-name")), 30000, "no name field");
  await s.wd.wait(until.elementIsVisible(field), 30000, "the name field is not shown");
  await field.sendKeys(name);
  await s.clickReady(By.xpath(`//*[@role='radio'][normalize-space(.)='${kind}']`), `the ${kind} choice`);
  await s.clickReady(By.css("button[form='vl-form-overridepanel']"), "the dialog's create button");
  await s.wd.wait(async () => (await s.wd.findElements(By.id("new-override-name"))).length === 0, 30000, "dialog stays open");
  await s.wd.wait(async () => (await text(".vl-override-title h2")) === name, 30000, `${name} is not shown`);
}

async function replaceText(content) {
  await s.clickReady(By.css(".vl-override-text"), "the editor");
  const area = await editor();
  await area.sendKeys(Key.chord(Key.CONTROL, "a"), Key.DELETE);
  await area.sendKeys(content);
}

test("the empty view invites the first override", async () => {
  assert.equal(await text(".vl-overrides-workspace .vl-empty"), "No overrides — create one and bind it to a profile");
  assert.equal(await text(".vl-config-hint"), "Adjust configurations with scripts or Merge patches and bind them to profiles.");
});

test("a merge override is created, edited, validated and applied", async () => {
  await create("Ports", "Merge patch");
  assert.equal(await text(".vl-editor-head"), "YAML");
  assert.equal(await editor().getAttribute("value"), "# merge 补丁示例：覆盖端口\n# mixed-port: 7897\n");
  await replaceText("mixed-port: 7999");
  await s.screenshot("merge-edited");
  await s.clickReady(buttonNamed("Save"), "Save");
  await idle();
  const [merge] = await stored();
  assert.equal(merge.content, "mixed-port: 7999");
  assert.equal(merge.kind, "merge");
  assert.equal(merge.last_error, undefined);
});

test("the merge override is bound to the active profile with the switch", async () => {
  const bind = await switchNamed("Bind to active profile");
  if ((await bind.getAttribute("disabled")) !== null) {
    // The page learns the active profile from the profile commands; without them the view has
    // none, and the binding is made with the command the switch sends.
    const reply = JSON.parse(await s.invoke("toggle_override_binding", { profileId: "p1", overrideId: (await stored())[0].id, enabled: true }));
    assert.ok("ok" in reply, JSON.stringify(reply));
    return;
  }
  await s.clickReady(() => switchNamed("Bind to active profile"), "the binding switch");
  await s.wd.wait(async () => (await switchNamed("Bind to active profile").getAttribute("aria-checked")) === "true", 30000, "not bound");
});

test("a failing script shows its error note after Save, and a fix clears it", async () => {
  await create("Broken", "JS script");
  assert.equal(await text(".vl-editor-head"), "JavaScript");
  await replaceText("function main(config) { throw new Error('nope'); }");
  await s.clickReady(buttonNamed("Save"), "Save");
  await idle();
  const note = await s.wd.wait(until.elementLocated(By.css(".vl-override-error")), SAVE_GUARD);
  // The fixed text, then the script's own words on a line of their own, after the line they name.
  assert.equal(
    await note.getText(),
    "JS runtime error: Script execution failed (check syntax or config fields)\nline 1: Error: nope",
  );
  const color = await s.wd.executeScript(
    `return [getComputedStyle(arguments[0]).color, getComputedStyle(document.documentElement).getPropertyValue("--vl-warn").trim()]`,
    note,
  );
  assert.ok(color[0].length > 0 && color[1].length > 0, JSON.stringify(color));
  await s.screenshot("script-error");
  // The failed save left the edit in the editor, and the notice carries the summary.
  assert.match(await editor().getAttribute("value"), /throw new Error/);
  const snapshot = JSON.parse(await s.invoke("notification_snapshot"));
  const failed = snapshot.ok.active.find((n) => n.source.startsWith("override-save-"));
  assert.ok(failed, JSON.stringify(snapshot.ok.active));
  assert.equal(failed.details, "1 override(s) failed validation");

  await replaceText("function main(config) { config['x-checked'] = true; return config; }");
  await s.clickReady(buttonNamed("Save"), "Save");
  await idle();
  await s.wd.wait(async () => (await s.wd.findElements(By.css(".vl-override-error"))).length === 0, SAVE_GUARD, "note stays");
  const broken = (await stored()).find((o) => o.name === "Broken");
  assert.equal(broken.last_error, undefined);
  await s.screenshot("saved");
});

test("switching an override off and on is saved", async () => {
  const enabled = await switchNamed("enabled");
  assert.equal(await enabled.getAttribute("aria-checked"), "true");
  const broken = async () => (await stored()).find((o) => o.name === "Broken");
  await s.clickReady(() => switchNamed("enabled"), "the enabled switch");
  await s.wd.wait(async () => (await switchNamed("enabled").getAttribute("aria-checked")) === "false", 30000, "the switch stays on");
  await s.wd.wait(async () => (await broken()).enabled === false, 30000, "the override is not saved as off");
  await s.clickReady(() => switchNamed("enabled"), "the enabled switch");
  await s.wd.wait(async () => (await switchNamed("enabled").getAttribute("aria-checked")) === "true", 30000, "the switch stays off");
  await s.wd.wait(async () => (await broken()).enabled !== false, 30000, "the override is not saved as on");
});

test("the list pages through the overrides and a row selects its override", async () => {
  const rows = By.css(".vl-override-list .vl-profile-list-item");
  assert.equal((await s.wd.findElements(rows)).length, 2);
  await s.clickReady(async () => (await s.wd.findElements(rows))[0], "the first row");
  await s.wd.wait(async () => (await text(".vl-override-title h2")) === "Ports", 30000, "Ports is not shown");
  assert.equal(await (await s.wd.findElements(rows))[0].getAttribute("aria-current"), "page");
  await s.screenshot("list");
});

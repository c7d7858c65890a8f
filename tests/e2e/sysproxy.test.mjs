// The system proxy in the real window: the bypass editor of the settings page saves through the
// native check into the store, refuses what the check refuses before sending anything, and clears;
// the Overview's system-proxy switch shows the native state, and the toggle reaches the native side
// and reports its failure as a notice while the user's network settings stay as they were.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { By, until } from "selenium-webdriver";
import { Session, writeNetworkServices, pageHelpers, LAUNCH_WAIT_MS } from "./harness.mjs";

// The user's own settings in the networksetup stand-in: a company proxy on Wi-Fi.
const SERVICES = {
  services: [
    {
      name: "Wi-Fi",
      enabled: true,
      hardware_port: "Wi-Fi",
      device: "en0",
      web: { enabled: true, server: "proxy.corp.example", port: 3128 },
      bypass: ["*.corp.example"],
    },
    { name: "Ethernet", enabled: true, hardware_port: "Ethernet", device: "en5" },
  ],
};

let s;
let standins;
before(async () => {
  s = await Session.start({
    name: "sysproxy",
    prepareHome(home) {
      standins = writeNetworkServices(home, SERVICES);
    },
  });
  await s.wd.wait(until.elementLocated(By.css(".vl-page-content")), LAUNCH_WAIT_MS);
  await s.wd.wait(async () => (await s.wd.findElements(By.id("vl-boot"))).length === 0, LAUNCH_WAIT_MS, "boot skeleton stays");
});
after(async () => {
  if (s?.wd) await s.screenshot("final").catch(() => {});
  await s?.stop();
});

const NAV = ["home", "proxies", "monitor", "profiles", "settings"];
// Clicks a control once it can take the click; a toast over it is let go (to the history, where
// the checks below read the notices too).
const click = (locator, label) => s.clickReady(locator, label, { onCovered: pageHelpers(s).clearToasts });
const open = (workspace) => s.clickNav(NAV.indexOf(workspace), { onCovered: pageHelpers(s).clearToasts });

const reply = async (cmd, args) => {
  const text = await s.invoke(cmd, args);
  assert.ok(!text.startsWith("rejected"), `${cmd}: ${text}`);
  return JSON.parse(text);
};
const storedBypass = async () => (await reply("get_engine_config")).ok.proxy_bypass;
const noticesOf = async (source) => {
  const { ok } = await reply("notification_snapshot");
  return [...ok.active, ...ok.history].filter((n) => n.source === source);
};
const setCalls = () => {
  const path = join(standins, "networksetup.calls");
  if (!existsSync(path)) return [];
  return readFileSync(path, "utf8")
    .split("\n")
    .filter(Boolean)
    .map((line) => JSON.parse(line))
    .filter((args) => args[0]?.startsWith("-set"));
};
const services = () => JSON.parse(readFileSync(join(standins, "networksetup.state.json"), "utf8")).services;

async function waitFor(probe, what, limitMs = 30000) {
  const end = Date.now() + limitMs;
  let last;
  while (Date.now() < end) {
    last = await probe();
    if (last) return last;
    await sleep(100);
  }
  assert.fail(`${what}: ${JSON.stringify(last)}`);
}

test("the bypass editor saves the normalized list, refuses invalid input in place and clears", async () => {
  await open("settings");
  await click(By.css('[role="tab"][data-tab-id="network"]'), "the Network tab");
  const row = await s.wd.wait(until.elementLocated(By.id("vl-proxy-bypass")), 30000, "no bypass row");
  await click(By.css("#vl-proxy-bypass button"), "the bypass row's button");

  const field = await s.wd.wait(until.elementLocated(By.css(".vl-modal .vl-proxy-bypass-input")), 30000, "no bypass field");
  const actions = () => s.wd.findElements(By.css(".vl-modal .vl-proxy-bypass-actions button"));
  const save = async () => (await actions()).at(-1);
  assert.equal(await (await save()).isEnabled(), false, "save is enabled without changes");

  // An entry with a blank inside is refused next to the field; nothing reaches the native side.
  await field.sendKeys("a b");
  await click(save, "save");
  const error = await s.wd.wait(until.elementLocated(By.css(".vl-modal .vl-field-error")), 30000, "no error next to the field");
  assert.match(await error.getText(), /a b/);
  assert.equal(await field.getAttribute("aria-invalid"), "true");
  assert.deepEqual(await storedBypass(), []);

  // Mixed separators and a duplicate in other letter case: three entries, saved as the native check
  // normalized them, shown one per line.
  await field.clear();
  await field.sendKeys("intranet.example，Intranet.EXAMPLE；10.0.0.0/8, <LOCAL>");
  assert.equal((await s.wd.findElements(By.css(".vl-modal .vl-field-error"))).length, 0, "typing clears the error");
  await click(save, "save");
  await waitFor(async () => (await storedBypass()).length === 3, "the list was not stored");
  assert.deepEqual(await storedBypass(), ["intranet.example", "10.0.0.0/8", "<local>"]);
  await s.wd.wait(async () => (await field.getAttribute("value")) === "intranet.example\n10.0.0.0/8\n<local>", 30000, "the field does not show the saved list");
  const saved = await waitFor(async () => (await noticesOf("proxy-bypass")).find((n) => n.kind === "success"), "no success notice");
  assert.ok(["系统代理绕过列表已保存", "System proxy bypass list saved"].includes(saved.description), saved.description);
  // The system proxy is off: the services keep the user's settings.
  assert.deepEqual(setCalls(), []);
  assert.deepEqual(services(), SERVICES.services);
  await s.screenshot("bypass-saved");

  // The row's summary follows the reload; "clear" (shown now that entries are saved) empties the list.
  await s.wd.wait(async () => (await row.getText()).includes("3"), 30000, "the row does not count the saved entries");
  await s.wd.wait(async () => (await actions()).length === 2, 30000, "clear and save, no discard without edits");
  await click(async () => (await actions())[0], "clear");
  await waitFor(async () => (await storedBypass()).length === 0, "the list was not cleared");
  // The field follows the reload that comes after the store answered.
  await s.wd.wait(async () => (await field.getAttribute("value")) === "", 30000, "the field keeps the cleared entries");
  assert.deepEqual(setCalls(), []);
  // Closing the dialog hides it.
  await click(By.css(".vl-modal-header button"), "the dialog's close button");
  await s.wd.wait(async () => (await s.wd.findElements(By.css(".vl-modal"))).length === 0, 30000, "the dialog stays");
});

test("the Overview's switch shows the native state; the toggle fails without an engine and changes nothing", async () => {
  await open("home");
  const toggle = await s.wd.wait(until.elementLocated(By.id("vl-setup-system-proxy")), 30000, "no system-proxy switch");
  assert.equal(await toggle.getAttribute("aria-checked"), "false");
  assert.deepEqual((await reply("sysproxy_status")).ok, { enabled: false, port: 0 });

  // The toggle as the switch sends it: the engine does not run and cannot be started here, so the
  // native side answers the failure and publishes it as a notice; nothing was changed.
  const text = await s.invoke("sysproxy_toggle");
  const answer = JSON.parse(text);
  assert.equal(typeof answer.err, "string", text);
  const notices = await waitFor(async () => {
    const found = await noticesOf("system-proxy");
    return found.some((n) => n.kind !== "progress") && found;
  }, "no result notice of the toggle");
  assert.ok(notices.some((n) => n.kind === "error" && n.details?.includes(answer.err)), JSON.stringify(notices));
  assert.deepEqual(setCalls(), []);
  assert.deepEqual(services(), SERVICES.services);
  assert.equal(existsSync(join(s.dataDir(), "sysproxy-journal.json")), false);
  assert.equal(await toggle.getAttribute("aria-checked"), "false");
  await s.screenshot("switch");
});

// The routing-rule views and the custom groups dialog in the real window, against the stand-in
// engine: a user rule, a process rule and a rule set (downloaded from a loopback server) are added
// on the Configuration page's routing-rules tab, a custom group in the Nodes page's dialog; then the
// engine starts and its /rules and /proxies show what it got (screenshots rules-*.png among the
// artifacts).
import assert from "node:assert/strict";
import { createServer as createHttpServer } from "node:http";
import { createServer } from "node:net";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { By, until } from "selenium-webdriver";
import { ORIGIN, Session, dataDirOf, installStandinEngine, writeStore, coreDescriptor, pageHelpers, LAUNCH_WAIT_MS } from "./harness.mjs";

const standin = process.env.VELMORAN_E2E_STANDIN_ENGINE;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const profileText = (mixedPort) => `mixed-port: ${mixedPort}
mode: rule
proxies:
  - {name: hk-01, type: ss, server: 127.0.0.1, port: 10001, cipher: aes-128-gcm, password: e2e}
  - {name: jp-01, type: ss, server: 127.0.0.1, port: 10002, cipher: aes-128-gcm, password: e2e}
proxy-groups:
  - {name: Proxy, type: select, proxies: [hk-01, jp-01]}
rules:
  - MATCH,Proxy
`;

let s;
let ruleServer;
let ruleSetUrl;
let engineRuns = false;

const descriptor = () => coreDescriptor(s.dataDir());
const controller = async (path) => {
  const d = descriptor();
  const reply = await fetch(`http://127.0.0.1:${d.port}${path}`, { headers: { Authorization: `Bearer ${d.secret}` } });
  return reply.json();
};
const invokeJson = async (cmd, args) => {
  const reply = JSON.parse(await s.invoke(cmd, args));
  assert.ok("ok" in reply, JSON.stringify(reply));
  return reply.ok;
};
const waitFor = (check, message) => s.wd.wait(check, 30000, message);
// The page may still be loading when it is asked: an element gone meanwhile counts as not yet booted.
const booted = () =>
  s.wd.wait(
    async () => {
      try {
        return (await s.wd.findElements(By.id("vl-boot"))).length === 0;
      } catch {
        return false;
      }
    },
    30000,
    "boot skeleton stays",
  );

before(async () => {
  assert.ok(standin, "VELMORAN_E2E_STANDIN_ENGINE is not set (the CTest registration sets it)");
  ruleServer = createHttpServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/plain" });
    res.end("payload:\n  - '+.example.org'\n  - example.net\n");
  });
  await new Promise((resolve) => ruleServer.listen(0, "127.0.0.1", resolve));
  ruleSetUrl = `http://127.0.0.1:${ruleServer.address().port}/rules.yaml`;
  const mixedPort = await freePort();
  s = await Session.start({
    name: "rules",
    prepareHome: (home) => {
      installStandinEngine(dataDirOf(home), standin);
      writeStore(home, { profiles: [{ id: "e2e", name: "E2E", content: profileText(mixedPort) }], mixedPort });
    },
  });
  await s.wd.get(`${ORIGIN}/index.html?goto=profiles`);
  await booted();
  await s.wd.executeScript(`window.__velmoranEmit("ui://lang", JSON.stringify("en"))`);
  await s.clickReady(By.xpath("//*[@role='tab'][normalize-space(.)='Routing rules']"), "the Routing rules tab", {
    limit: LAUNCH_WAIT_MS,
  });
});

after(async () => {
  if (s?.wd) await s.screenshot("final").catch(() => {});
  if (engineRuns) await s.invoke("core_stop").catch(() => {});
  await s?.stop();
  ruleServer?.close();
});

// Clicks a control once it can take the click (found afresh, enabled, at rest and uncovered: a
// section may redraw it while it reads, and a notice of the previous step may lie over it).
const click = (locator, label) => s.clickReady(locator, label, { onCovered: pageHelpers(s).clearToasts });

const chooseSection = (label) => click(By.xpath(`//*[@role='radio'][normalize-space(.)='${label}']`), `the ${label} section`);

async function submitDialog(formId) {
  await click(By.css(`button[form='${formId}']`), `the ${formId} save`);
  // The dialog may go while it is being looked up (a stale handle): asked again.
  await waitFor(async () => {
    try {
      return (await s.wd.findElements(By.id(formId))).length === 0;
    } catch (e) {
      if (e?.name === "StaleElementReferenceError") return false;
      throw e;
    }
  }, `the ${formId} dialog stays open`);
}

test("a user rule is added in its section", async () => {
  await waitFor(until.elementLocated(By.xpath("//section[@aria-label='User rules']//button[normalize-space(.)='Add rule']")));
  await click(By.xpath("//button[normalize-space(.)='Add rule']"), "Add rule");
  const value = await waitFor(until.elementLocated(By.css("#vl-form-userrules input[maxlength='253']")), "no editor");
  await value.sendKeys("Example.COM");
  await submitDialog("vl-form-userrules");
  const rules = (await invokeJson("user_rules_get")).rules;
  assert.deepEqual(
    rules.map((r) => [r.kind, r.value, r.target, r.enabled]),
    [["DOMAIN", "example.com", "DIRECT", true]],
  );
  await waitFor(until.elementLocated(By.xpath("//*[contains(@class,'vl-user-value')][.='example.com']")), "row not shown");
  await s.screenshot("user");
});

test("a process rule is added in its section", async () => {
  await chooseSection("Process rules");
  await click(By.xpath("//section[@aria-label='Process rules']//button[contains(., 'Add rule')]"), "Add rule");
  const field = await waitFor(until.elementLocated(By.css("#vl-form-processrules input[maxlength='128']")), "no dialog");
  await field.sendKeys("  curl ");
  await submitDialog("vl-form-processrules");
  const rules = (await invokeJson("process_rules_get")).rules;
  assert.deepEqual(rules.map((r) => [r.process, r.target]), [["curl", "DIRECT"]]);
  await s.screenshot("process");
});

test("a rule set is downloaded and added in its section", async () => {
  await chooseSection("Rule sets");
  await click(By.xpath("//button[normalize-space(.)='Add rule set']"), "Add rule set");
  const name = await waitFor(until.elementLocated(By.css("#vl-form-rulesets input[maxlength='80']")), "no dialog");
  await name.sendKeys("Examples");
  await s.wd.findElement(By.css("#vl-form-rulesets input[type='url']")).sendKeys(ruleSetUrl);
  await submitDialog("vl-form-rulesets");
  const list = await invokeJson("rule_sets_get");
  assert.equal(list.sets.length, 1);
  assert.equal(list.sets[0].target, "Proxy"); // the first policy that is not built in
  assert.equal(list.sets[0].count, 2);
  await waitFor(until.elementLocated(By.xpath("//*[contains(@class,'vl-rulesets-row')]//strong[.='Examples']")), "row not shown");
  await s.screenshot("rulesets");
});

test("a custom group is added in the Nodes page's dialog", async () => {
  await s.wd.get(`${ORIGIN}/index.html?goto=proxies`);
  await booted();
  await click(By.xpath("//button[normalize-space(.)='Custom groups']"), "Custom groups");
  await click(By.xpath("//button[normalize-space(.)='Add group']"), "Add group");
  const name = await waitFor(until.elementLocated(By.css("#vl-form-customgroups input[maxlength='80']")), "no editor");
  await name.sendKeys("Mine");
  await click(async () => {
    const triggers = await s.wd.findElements(By.css("#vl-form-customgroups .vl-select-trigger"));
    return triggers[triggers.length - 1];
  }, "the nodes select");
  await click(By.xpath("//*[@role='option'][contains(., 'jp-01')]"), "the jp-01 option");
  await s.wd.executeScript("document.activeElement?.blur()");
  await click(By.css("#vl-form-customgroups input[maxlength='80']"), "the name field"); // closes the list
  await waitFor(async () => {
    const preview = await s.wd.findElements(By.css(".vl-custom-preview"));
    return preview.length > 0 && (await preview[0].getText()).includes("jp-01");
  }, "no preview");
  await submitDialog("vl-form-customgroups");
  const view = await invokeJson("custom_groups_get");
  assert.deepEqual(view.groups.map((g) => [g.name, g.members]), [["Mine", ["jp-01"]]]);
  await s.screenshot("groups");
});

test("the engine runs every rule and the group", async () => {
  const reply = await s.invoke("core_start");
  assert.deepEqual(JSON.parse(reply), { ok: null });
  engineRuns = true;
  const { rules } = await controller("/rules");
  const shown = rules.map((r) => `${r.type},${r.payload},${r.proxy}`);
  const ruleSet = shown.find((r) => r.startsWith("RuleSet,velmoran-ruleset-"));
  assert.ok(ruleSet?.endsWith(",Proxy"), shown.join("\n"));
  // Process rules, then user rules, then rule sets, then the profile's own rules (after the private
  // networks that the application's runtime settings send direct).
  assert.deepEqual(
    shown.filter((r) => !r.startsWith("IPCIDR,")).map((r) => (r === ruleSet ? "RuleSet" : r)),
    ["ProcessName,curl,DIRECT", "Domain,example.com,DIRECT", "RuleSet", "Match,,Proxy"],
  );
  // Flag emoji is on by default: the group's member carries its flag, as the node does.
  const group = await controller("/proxies/Mine");
  assert.deepEqual(group.all, ["🇯🇵|jp-01"]);
});

// The Nodes page in the real window against the stand-in engine: a local profile of 17,000 nodes in
// one Selector group, the engine started through the supervisor, the page opened; the groups are
// shown, a click selects a node (the engine's controller reports it as the group's choice), and a
// node's delay test shows a measured delay. Screenshots nodes-loaded.png and nodes-tested.png among
// the artifacts; the time from opening the page to the first node card is a figure in
// nodes-figures.json, not a limit: the wait for it only guards against a page that never loads.
//
// The run needs an engine supervisor that starts engines and the profile commands the page reads
// (the active profile). While either is still a stand-in ("not available yet"), the file ends with
// status 77, which CTest reports as skipped, not as passed.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { By, until } from "selenium-webdriver";
import { Session, dataDirOf, installStandinEngine, writeStore, coreDescriptor, processAlive as alive, LAUNCH_WAIT_MS } from "./harness.mjs";

const NODE_COUNT = 17_000;
const LOAD_WAIT_MS = 180_000;
const SKIPPED = 77;
const standin = process.env.VELMORAN_E2E_STANDIN_ENGINE;
const REGIONS = ["🇭🇰 Hong Kong", "🇯🇵 Japan", "🇸🇬 Singapore", "🇺🇸 United States", "🇹🇼 Taiwan"];
const nodeName = (i) => `${REGIONS[i % REGIONS.length]} ${String(i + 1).padStart(5, "0")}`;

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

function profileText(mixedPort) {
  const lines = [`mixed-port: ${mixedPort}`, "mode: rule", "proxies:"];
  for (let i = 0; i < NODE_COUNT; ++i) {
    lines.push(`  - {name: "${nodeName(i)}", type: ss, server: 127.0.0.1, port: ${10000 + (i % 50000)}, cipher: aes-128-gcm, password: e2e}`);
  }
  lines.push("proxy-groups:", "  - name: Proxy", "    type: select", "    proxies:");
  for (let i = 0; i < NODE_COUNT; ++i) lines.push(`      - "${nodeName(i)}"`);
  lines.push("rules:", "  - MATCH,Proxy", "");
  return lines.join("\n");
}

let s;
let engineRuns = false;
let enginePid;

const descriptor = () => coreDescriptor(s.dataDir());
const card = (name) => s.wd.findElement(By.css(`.vl-node-card[data-node="${name}"]`));

before(async () => {
  assert.ok(standin, "VELMORAN_E2E_STANDIN_ENGINE is not set (the CTest registration sets it)");
  const mixedPort = await freePort();
  s = await Session.start({
    name: "nodes",
    prepareHome: (home) => {
      installStandinEngine(dataDirOf(home), standin);
      writeStore(home, { profiles: [{ id: "e2e", name: "E2E", content: profileText(mixedPort) }], mixedPort });
    },
  });
  await s.wd.wait(until.elementLocated(By.css(".vl-system-foot")), LAUNCH_WAIT_MS);
  const unbuilt = (reply) => /not available yet|暂不可用/.test(reply);
  if (unbuilt(await s.invoke("active_profile_id"))) {
    process.exitCode = SKIPPED;
    return;
  }
  const reply = await s.invoke("core_start");
  if (unbuilt(reply)) {
    process.exitCode = SKIPPED;
    return;
  }
  assert.deepEqual(JSON.parse(reply), { ok: null });
  enginePid = descriptor()?.pid;
  engineRuns = true;
});

after(async () => {
  if (s?.wd) await s.screenshot("final").catch(() => {});
  if (engineRuns) await s.invoke("core_stop").catch(() => {});
  const pid = enginePid ?? (s ? descriptor()?.pid : undefined);
  await s?.stop();
  if (pid && alive(pid)) {
    process.kill(pid, "SIGKILL");
    assert.fail(`the engine ${pid} outlived the application`);
  }
});

test("the Nodes page shows the 17,000-node group", async (t) => {
  if (!engineRuns) return t.skip("the engine supervisor or the profile commands are not built yet");
  const opened = Date.now();
  await s.wd.executeScript(`window.dispatchEvent(new CustomEvent("vl:goto", { detail: JSON.stringify({ page: "proxies" }) }))`);
  await s.wd.wait(until.elementLocated(By.css(".vl-node-card")), LOAD_WAIT_MS, "no node card within 180 s");
  const loadMs = Date.now() - opened;
  writeFileSync(join(s.artifacts, "nodes-figures.json"), JSON.stringify({ nodes: NODE_COUNT, loadMs }));
  const groups = await Promise.all((await s.wd.findElements(By.css(".vl-nodes-group-name"))).map((e) => e.getText()));
  assert.ok(groups.includes("Proxy"), `groups shown: ${groups.join(", ")}`);
  assert.match(await s.wd.findElement(By.css(".vl-nodes-count")).getText(), /^17000 /);
  // The list is virtual: a few dozen cards for 17,000 nodes.
  assert.ok((await s.wd.findElements(By.css(".vl-node-card"))).length < 200);
  await s.screenshot("loaded");
});

test("a click on a node selects it in the engine", async (t) => {
  if (!engineRuns) return t.skip("the engine supervisor or the profile commands are not built yet");
  const target = nodeName(2);
  await s.clickReady(() => card(target), `the card of ${target}`);
  // The selection shows once the choice's answer (the group read back) reaches the page.
  // Asked by a script: the list redraws its cards meanwhile, and a handle found a moment earlier goes stale.
  const current = () =>
    s.wd.executeScript(
      `return [...document.querySelectorAll(".vl-node-card")].some((c) => c.dataset.node === arguments[0] && c.hasAttribute("data-current"))`,
      target,
    );
  await s.wd.wait(current, LOAD_WAIT_MS, "the card never became current");
  const d = descriptor();
  const reply = await fetch(`http://127.0.0.1:${d.port}/proxies/Proxy`, { headers: { Authorization: `Bearer ${d.secret}` } });
  assert.equal((await reply.json()).now, target);
});

test("a node's delay test shows its measured delay", async (t) => {
  if (!engineRuns) return t.skip("the engine supervisor or the profile commands are not built yet");
  const target = nodeName(0);
  await s.clickReady(async () => (await card(target)).findElement(By.css("button")), `the delay test of ${target}`);
  const delay = () =>
    s.wd.executeScript(
      `const c = [...document.querySelectorAll(".vl-node-card")].find((e) => e.dataset.node === arguments[0]);
       return c?.querySelector(".vl-node-delay")?.textContent ?? "";`,
      target,
    );
  await s.wd.wait(async () => /^\d+ ms/.test(await delay()), 60000, "no measured delay shown");
  await s.screenshot("tested");
});

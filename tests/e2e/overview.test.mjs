// The Overview's routing mode and the configuration-change transaction in the real window, against
// the stand-in engine installed as mihomo: the mode control changes the running engine's mode, and
// the path's exit node follows the mode and the selection as soon as they change; a
// profile switch reaches the running engine by hot reload (the same process, the new profile
// loaded, the decision log's line) and leaves the engine in the user's mode; closed to the status
// menu, the page takes no live data, and seen again it shows the whole speed history at once. No
// engine process outlives the run.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { By, until } from "selenium-webdriver";
import {
  Session,
  dataDirOf,
  installStandinEngine,
  writeStore,
  coreDescriptor,
  processAlive as alive,
  ended,
  killGroup,
  visibleWindows,
  LAUNCH_WAIT_MS,
} from "./harness.mjs";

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

let s;
let mixedPort;
let enginePid;

const descriptor = () => coreDescriptor(s.dataDir());
// GET of the running engine's controller.
async function controller(path) {
  const d = descriptor();
  const r = await fetch(`http://127.0.0.1:${d.port}${path}`, { headers: { Authorization: `Bearer ${d.secret}` } });
  assert.equal(r.status, 200, `GET ${path}`);
  return r.json();
}
// A PUT with a JSON body to the running engine's controller.
async function controllerPut(path, body) {
  const d = descriptor();
  const r = await fetch(`http://127.0.0.1:${d.port}${path}`, {
    method: "PUT",
    headers: { Authorization: `Bearer ${d.secret}`, "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  assert.equal(r.status, 204, `PUT ${path}`);
}
// The node the path names as where traffic leaves.
const exitNode = () => s.wd.findElement(By.css(".vl-route-mark[data-node=exit] .vl-route-title")).getAttribute("title");
const profile = (port, node) =>
  `mixed-port: ${port}\nmode: rule\nproxies:\n  - {name: ${node}, type: socks5, server: 127.0.0.1, port: 9}\n` +
  `proxy-groups:\n  - {name: PROXY, type: select, proxies: [${node}]}\nrules:\n  - MATCH,DIRECT\n`;

before(async () => {
  assert.ok(standin, "VELMORAN_E2E_STANDIN_ENGINE is not set (the CTest registration sets it)");
  mixedPort = await freePort();
  s = await Session.start({
    name: "overview",
    prepareHome: (home) => {
      installStandinEngine(dataDirOf(home), standin);
      writeStore(home, {
        profiles: [
          { id: "one", name: "One", content: profile(mixedPort, "first") },
          { id: "two", name: "Two", content: profile(mixedPort, "second") },
        ],
        mixedPort,
      });
    },
  });
  await s.wd.wait(until.elementLocated(By.css(".vl-mode-control")), LAUNCH_WAIT_MS);
});

after(async () => {
  if (s?.wd) await s.screenshot("final").catch(() => {});
  const pid = enginePid ?? descriptor()?.pid;
  await s?.stop();
  if (pid && alive(pid)) {
    process.kill(pid, "SIGKILL");
    assert.fail(`the engine ${pid} outlived the application`);
  }
});

test("the mode control changes the running engine's mode", async () => {
  assert.deepEqual(JSON.parse(await s.invoke("core_start")), { ok: null });
  enginePid = descriptor().pid;
  assert.equal((await controller("/configs")).mode, "rule");
  // Rule mode ends in MATCH,DIRECT; global mode goes through GLOBAL, which is set to the profile's
  // group here, so that the two exit nodes differ.
  await controllerPut("/proxies/GLOBAL", { name: "PROXY" });
  await s.wd.wait(async () => (await exitNode()) === "DIRECT", 15000, "rule mode's exit node is not shown");
  const global = await s.wd.findElement(By.css(".vl-mode-control [role=radio]:nth-child(3)"));
  await s.wd.wait(async () => (await global.getAttribute("disabled")) === null, 30000, "the mode control stays disabled");
  await s.clickReady(By.css(".vl-mode-control [role=radio]:nth-child(3)"), "Global");
  await s.wd.wait(async () => (await global.getAttribute("aria-checked")) === "true", 30000, "Global never shown");
  assert.equal((await controller("/configs")).mode, "global");
  assert.deepEqual(JSON.parse(await s.invoke("core_mode")), { ok: "global" });
  await s.wd.wait(async () => (await exitNode()) === "first", 15000, "the exit node did not follow the mode");
  // A selection made elsewhere (the status menu, the Nodes page) moves it too.
  assert.equal(JSON.parse(await s.invoke("select_proxy", { group: "GLOBAL", name: "DIRECT" })).ok?.now, "DIRECT");
  await s.wd.wait(async () => (await exitNode()) === "DIRECT", 15000, "the exit node did not follow the selection");
  await s.screenshot("mode-global");
});

test("a profile switch hot-reloads the running engine and keeps the user's mode", async () => {
  assert.deepEqual(JSON.parse(await s.invoke("set_active_profile", { id: "two" })), { ok: null });
  assert.equal(descriptor().pid, enginePid, "the engine was restarted instead of reloaded");
  const proxies = await controller("/proxies");
  assert.ok(proxies.proxies.second, "the new profile was not loaded");
  assert.equal((await controller("/configs")).mode, "global");
  const log = readFileSync(join(s.dataDir(), "runtime", "core-decision.log"), "utf8");
  assert.match(log, / config change: HotReload\n/);
});

test("closed to the status menu, the page takes no live data; seen again it shows the whole history at once", async () => {
  const mainWindows = () => visibleWindows(s.display, "Velmoran", s.appPid);
  // The names of the events that reach the page, counted from now on.
  await s.wd.executeScript(`
    const deliver = window.__velmoranEmit;
    window.__vlEvents = [];
    window.__velmoranEmit = (name, payload) => { window.__vlEvents.push(name); return deliver(name, payload); };`);
  const events = () => s.wd.executeScript("const seen = window.__vlEvents; window.__vlEvents = []; return seen;");
  const samples = () => s.wd.executeScript(`return Number(document.querySelector(".vl-traffic-plot")?.getAttribute("data-samples") ?? 0)`);
  await s.wd.wait(async () => (await events()).includes("traffic://data"), 30000, "no traffic event reaches the open page");

  await s.closeLikeTheUser();
  await s.wd.wait(async () => (await mainWindows()).length === 0, 30000, "the main window is still on the screen");
  const hiddenAt = Date.now();
  assert.equal(await s.wd.executeScript("return document.visibilityState"), "hidden");
  assert.ok(alive(enginePid), "the engine was stopped");
  // The page leaves the streams: once its unsubscriptions are through (a second and a half with no
  // live event), none comes for the next five seconds.
  const live = (names) => names.filter((name) => name === "traffic://data" || name === "connections://data");
  await events();
  await s.wd.wait(
    async () => {
      await sleep(1500);
      return live(await events()).length === 0;
    },
    60000,
    "live events go on reaching the hidden page",
  );
  const held = await samples();
  await sleep(5000);
  const whileHidden = await events();
  assert.deepEqual(live(whileHidden), [], `live events reached the hidden page: ${whileHidden.join(", ")}`);
  assert.equal(await samples(), held, "the hidden page applied samples");

  // A second launch shows the window again.
  const second = spawn(s.app, [], {
    detached: true,
    stdio: "ignore",
    env: { PATH: process.env.PATH, HOME: s.home, DISPLAY: s.display, XDG_RUNTIME_DIR: join(s.home, ".runtime"), NO_AT_BRIDGE: "1", LANG: "C.UTF-8" },
  });
  try {
    assert.ok(await ended(second, 30000), "the second launch did not hand over and end");
  } finally {
    killGroup(second, "SIGKILL");
  }
  await events();
  await s.wd.wait(async () => (await mainWindows()).length === 1, 30000, "the main window did not come back");
  assert.equal(await s.wd.executeScript("return document.visibilityState"), "visible");
  // The engine's history went on while the page was hidden: the chart comes to hold the hidden
  // seconds too, taken from that history at once, not from the live samples since it was seen
  // again (one a second, far fewer than the hidden seconds).
  const hiddenSeconds = Math.floor((Date.now() - hiddenAt) / 1000);
  const whole = Math.min(120, held + hiddenSeconds - 2);
  await s.wd.wait(async () => (await samples()) >= whole, 60000, `the chart misses the hidden seconds (${hiddenSeconds} s)`);
  const since = (await events()).filter((name) => name === "traffic://data").length;
  assert.ok(held + since < whole, `the chart filled from ${since} live samples, not from the history (${hiddenSeconds} s hidden)`);
  await s.wd.wait(async () => (await events()).includes("traffic://data"), 30000, "no traffic event after the window came back");
});

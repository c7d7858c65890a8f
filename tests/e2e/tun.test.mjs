// TUN in the real window: a HOME with one local profile, the stand-in engine installed as mihomo
// (the build's pinned executable, so that its TUN copy is installed through the osascript
// stand-in's administrator script) and a company proxy on Wi-Fi in the networksetup stand-in. The
// Overview's TUN switch turns TUN on (the engine runs from the TUN copy, the simulated routes go
// through its utun interface, the user's proxy is set aside), tun_status reports it, and the switch
// turns it off again (the engine's adapter and routes are gone, the user's proxy is back). No engine outlives the run.
import assert from "node:assert/strict";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { isDeepStrictEqual } from "node:util";
import { By, until } from "selenium-webdriver";
import { Session, dataDirOf, installStandinEngine, directProfile, writeNetworkServices, writeStore, coreDescriptor, pageHelpers, processAlive as alive, LAUNCH_WAIT_MS } from "./harness.mjs";

const standin = process.env.VELMORAN_E2E_STANDIN_ENGINE;
// The administrator script gives the TUN copy to root and sets its capabilities.
const needsRoot = process.getuid?.() !== 0 && "the TUN copy's administrator script needs root here";

const COMPANY = { enabled: true, server: "proxy.corp.example", port: 3128 };
const SERVICES = {
  services: [{ name: "Wi-Fi", enabled: true, hardware_port: "Wi-Fi", device: "en0", web: COMPANY, secure: COMPANY }],
};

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
let standins;
const pids = new Set();
const descriptor = () => coreDescriptor(s.dataDir());
const reply = async (cmd, args) => JSON.parse(await s.invoke(cmd, args));
const wifi = () => JSON.parse(readFileSync(join(standins, "networksetup.state.json"), "utf8")).services[0];

async function waitFor(probe, what, limitMs = 60000) {
  const end = Date.now() + limitMs;
  let last;
  while (Date.now() < end) {
    last = await probe();
    if (last) return last;
    await sleep(200);
  }
  assert.fail(`${what}: ${JSON.stringify(last)}`);
}

before(async () => {
  if (needsRoot) return;
  assert.ok(standin, "VELMORAN_E2E_STANDIN_ENGINE is not set (the CTest registration sets it)");
  const mixedPort = await freePort();
  s = await Session.start({
    name: "tun",
    prepareHome: (home) => {
      installStandinEngine(dataDirOf(home), standin);
      writeStore(home, { profiles: [{ id: "e2e", name: "E2E", content: directProfile(mixedPort) }], mixedPort });
      standins = writeNetworkServices(home, SERVICES);
    },
  });
  await s.wd.wait(until.elementLocated(By.css(".vl-page-content")), LAUNCH_WAIT_MS);
});

after(async () => {
  if (!s) return;
  if (s.wd) await s.screenshot("final").catch(() => {});
  const last = descriptor()?.pid;
  if (last) pids.add(last);
  await s.stop();
  const left = [...pids].filter(alive);
  for (const pid of left) process.kill(pid, "SIGKILL");
  assert.deepEqual(left, [], "an engine outlived the application");
});

test("the Overview's TUN switch turns TUN on, the status follows, and turns it off", { skip: needsRoot }, async () => {
  const toggle = await s.wd.wait(until.elementLocated(By.id("vl-setup-tun")), 30000, "no TUN switch");
  const flip = () => s.clickReady(By.id("vl-setup-tun"), "the TUN switch", { onCovered: pageHelpers(s).clearToasts });
  await s.wd.wait(until.elementIsEnabled(toggle), 30000, "the TUN switch stays disabled");
  assert.equal(await toggle.getAttribute("aria-checked"), "false");
  assert.deepEqual((await reply("tun_status")).ok, { enabled: false, ready: false, core_running: false });

  await flip();
  await s.wd.wait(async () => (await toggle.getAttribute("aria-checked")) === "true", 90000, "TUN did not turn on");
  const on = await waitFor(async () => {
    const status = (await reply("tun_status")).ok;
    return status.core_running && status;
  }, "the engine does not run in TUN mode");
  assert.deepEqual(on, { enabled: true, ready: true, core_running: true });
  const d = await waitFor(async () => descriptor(), "no engine descriptor");
  pids.add(d.pid);
  assert.match(d.binary_path, /\/tun-binaries\/[^/]+\/mihomo$/);
  // The user's company proxy is set aside while TUN runs, kept in the TUN journal.
  assert.equal(wifi().web.enabled, false);
  assert.ok(existsSync(join(s.dataDir(), "tun-proxy-journal.json")));
  await s.wd.wait(until.elementIsEnabled(toggle), 30000);
  await s.screenshot("tun-on");

  await flip();
  await s.wd.wait(async () => (await toggle.getAttribute("aria-checked")) === "false", 90000, "TUN did not turn off");
  const off = await waitFor(async () => {
    const status = (await reply("tun_status")).ok;
    return !status.enabled && status.core_running && status;
  }, "the regular engine does not run");
  assert.equal(off.ready, true, "the TUN copy stays installed");
  pids.add((await waitFor(async () => descriptor(), "no engine descriptor")).pid);
  // The engine took TUN off in place: its adapter and routes are gone.
  const adapter = () => readdirSync(standins).filter((f) => f.startsWith("engine-tun."));
  await waitFor(async () => adapter().length === 0, "the engine's adapter stays");
  assert.deepEqual(adapter(), []);
  await waitFor(async () => isDeepStrictEqual(wifi().web, COMPANY), "the company proxy is not back");
  assert.deepEqual(wifi().web, COMPANY);
  assert.deepEqual(wifi().secure, COMPANY);
  assert.equal(existsSync(join(s.dataDir(), "tun-proxy-journal.json")), false);
  await s.wd.wait(until.elementIsEnabled(toggle), 30000);
  await s.screenshot("tun-off");
});

// The system proxy with the real engine supervisor in the real window, against the stand-in engine
// installed as mihomo and the networksetup stand-in holding the user's own settings (a company
// proxy with its bypass list on Wi-Fi): the Overview's switch starts the engine and points every
// service at its port, and off again puts the user's settings back; the mixed port changed on the
// settings page restarts the engine on the new port and the services follow it; quitting from the
// app menu with the proxy on leaves the user's settings back, the journal gone and no engine.
// Screenshots: sysproxy-flow-on.png, sysproxy-flow-port.png.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { connect, createServer } from "node:net";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { isDeepStrictEqual } from "node:util";
import { By, Key, until } from "selenium-webdriver";
import { Session, dataDirOf, installStandinEngine, directProfile, writeNetworkServices, writeStore, coreDescriptor, pageHelpers, processAlive as alive } from "./harness.mjs";

const standin = process.env.VELMORAN_E2E_STANDIN_ENGINE;

const SERVICES = {
  services: [
    {
      name: "Wi-Fi",
      enabled: true,
      hardware_port: "Wi-Fi",
      device: "en0",
      web: { enabled: true, server: "proxy.corp.example", port: 3128 },
      secure: { enabled: true, server: "proxy.corp.example", port: 3128 },
      bypass: ["*.corp.example", "10.0.0.0/8"],
    },
    { name: "Ethernet", enabled: true, hardware_port: "Ethernet", device: "en5" },
  ],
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

const listening = (port) =>
  new Promise((resolve) => {
    const socket = connect(port, "127.0.0.1", () => {
      socket.end();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });


let s;
let standins;
let mixedPort;
const enginePids = new Set();

const descriptor = () => coreDescriptor(s.dataDir());
const journal = () => join(s.dataDir(), "sysproxy-journal.json");
// Each service as the user would see it: the proxies that are on, and the bypass list.
const settings = () =>
  JSON.parse(readFileSync(join(standins, "networksetup.state.json"), "utf8")).services.map((service) => {
    const on = {};
    for (const kind of ["web", "secure", "socks"])
      if (service[kind]?.enabled) on[kind] = `${service[kind].server}:${service[kind].port}`;
    return { name: service.name, on, bypass: service.bypass ?? [] };
  });
const ORIGINAL = [
  {
    name: "Wi-Fi",
    on: { web: "proxy.corp.example:3128", secure: "proxy.corp.example:3128" },
    bypass: ["*.corp.example", "10.0.0.0/8"],
  },
  { name: "Ethernet", on: {}, bypass: [] },
];
const ours = (port) => settings().every((x) => ["web", "secure", "socks"].every((k) => x.on[k] === `127.0.0.1:${port}`));

const reply = async (cmd, args) => {
  const text = await s.invoke(cmd, args);
  const r = JSON.parse(text);
  assert.ok("ok" in r, `${cmd}: ${text}`);
  return r.ok;
};

async function waitFor(probe, what, limitMs = 20000) {
  const end = Date.now() + limitMs;
  let last;
  while (Date.now() < end) {
    last = await probe();
    if (last) return last;
    await sleep(100);
  }
  assert.fail(`${what}: ${JSON.stringify(last)}`);
}

const NAV = ["home", "proxies", "monitor", "profiles", "settings"];
// Clicks a control once it can take the click; a toast over it is let go.
const click = (locator, label) => s.clickReady(locator, label, { onCovered: pageHelpers(s).clearToasts });
const open = (workspace) => s.clickNav(NAV.indexOf(workspace), { onCovered: pageHelpers(s).clearToasts });
const proxySwitch = () => s.wd.wait(until.elementLocated(By.id("vl-setup-system-proxy")), 30000, "no system-proxy switch");
const flipSwitch = () => click(By.id("vl-setup-system-proxy"), "the system-proxy switch");
const switchReads = async (on) => (await (await proxySwitch()).getAttribute("aria-checked")) === String(on);

before(async () => {
  assert.ok(standin, "VELMORAN_E2E_STANDIN_ENGINE is not set (the CTest registration sets it)");
  mixedPort = await freePort();
  s = await Session.start({
    name: "sysproxy-flow",
    prepareHome(home) {
      standins = writeNetworkServices(home, SERVICES);
      installStandinEngine(dataDirOf(home), standin);
      writeStore(home, { profiles: [{ id: "e2e", name: "E2E", content: directProfile(mixedPort) }], mixedPort });
    },
  });
  await s.bootDone();
});

after(async () => {
  if (s?.wd) await s.screenshot("final").catch(() => {});
  await s?.stop();
  const left = [...enginePids].filter(alive);
  for (const pid of left) process.kill(pid, "SIGKILL");
  assert.deepEqual(left, [], "an engine outlived the application");
});

test("the switch starts the engine and points every service at its port; off puts the user's settings back", async () => {
  assert.deepEqual(settings(), ORIGINAL);
  await open("home");
  assert.ok(await switchReads(false));
  await flipSwitch();
  await s.wd.wait(() => switchReads(true), 30000, "the switch never read on");
  const d = descriptor();
  assert.ok(d && alive(d.pid), "no engine runs");
  enginePids.add(d.pid);
  assert.ok(await listening(mixedPort), "the engine does not listen on the mixed port");
  assert.deepEqual(await reply("sysproxy_status"), { enabled: true, port: mixedPort });
  assert.ok(ours(mixedPort), JSON.stringify(settings()));
  // The journal holds what the user had, for the way back.
  assert.ok(existsSync(journal()));
  await s.screenshot("on");

  await flipSwitch();
  await s.wd.wait(() => switchReads(false), 30000, "the switch never read off");
  await waitFor(async () => isDeepStrictEqual(settings(), ORIGINAL), "the user's settings are not back");
  assert.deepEqual(settings(), ORIGINAL);
  assert.equal(existsSync(journal()), false, "the journal stays after the restore");
  assert.deepEqual(await reply("sysproxy_status"), { enabled: false, port: 0 });
});

test("a new mixed port from the settings page restarts the engine on it and the services follow", async () => {
  await flipSwitch();
  await s.wd.wait(() => switchReads(true), 30000, "the switch never read on");
  await waitFor(async () => ours(mixedPort), "the services do not point at the engine");
  const before = descriptor().pid;
  const next = await freePort();

  await open("settings");
  await click(By.css('[role="tab"][data-tab-id="network"]'), "the Network tab");
  const row = await s.wd.wait(until.elementLocated(By.id("vl-port-setting")), 30000, "no port row");
  await s.wd.wait(async () => (await row.getText()).includes(String(mixedPort)), 30000, "the row shows no port");
  await click(By.css("#vl-port-setting button"), "the port row's button");
  const input = await s.wd.wait(until.elementLocated(By.id("mixed-port")), 30000, "no port field");
  await input.clear();
  await input.sendKeys(String(next), Key.ENTER);

  await waitFor(async () => (await reply("get_engine_config")).mixed_port === next, "the port was not stored", 30000);
  // The change ends once the services point at the new port and the switch's state says so.
  await waitFor(async () => ours(next), "the services do not follow the new port", 30000);
  await waitFor(
    async () => JSON.stringify(await reply("sysproxy_status")) === JSON.stringify({ enabled: true, port: next }),
    "the system proxy's state does not name the new port",
  );
  const d = await waitFor(async () => descriptor()?.pid !== before && descriptor(), "the engine was not restarted");
  enginePids.add(d.pid);
  assert.ok(!alive(before), "the engine of the old port still runs");
  assert.ok(await listening(next), "the engine does not listen on the new port");
  assert.equal(await listening(mixedPort), false, "something still listens on the old port");

  assert.equal(JSON.parse(readFileSync(journal(), "utf8")).port, next);
  await s.wd.wait(async () => (await row.getText()).includes(String(next)), 30000, "the row does not show the new port");
  await s.screenshot("port");
  mixedPort = next;
});

test("quitting from the app menu with the proxy on puts the user's settings back and stops the engine", async () => {
  const engine = descriptor().pid;
  assert.ok(ours(mixedPort));
  const app = s.appPid;
  assert.ok(app && alive(app));
  await s.pressKeys("ctrl+q");
  await waitFor(async () => !alive(app), "the application did not end", 60000);
  assert.deepEqual(settings(), ORIGINAL);
  assert.equal(existsSync(journal()), false, "the journal stays after the exit");
  assert.ok(!alive(engine), "the engine outlived the exit");
  assert.equal(existsSync(join(s.dataDir(), "app.pid")), false);
});

// The engine under the real supervisor in the real window: a HOME with one local profile and the
// stand-in engine installed as mihomo; core_start from the page starts it, the footer shows it
// running (screenshot engine-running.png among the artifacts), core_stop stops it and the footer
// follows. No engine process outlives the run.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { connect, createServer } from "node:net";
import { after, before, test } from "node:test";
import { By, until } from "selenium-webdriver";
import { Session, dataDirOf, installStandinEngine, directProfile, writeStore, coreDescriptor, processAlive as alive, LAUNCH_WAIT_MS } from "./harness.mjs";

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
const footer = async () => (await s.wd.findElement(By.css(".vl-system-foot > span")).getText()).trim();
// The footer's state word in either language of the UI.
const STATE = { Stopped: /^(stopped|已停止) ·/, Running: /^(running|运行中) ·/ };
const footerReads = (state) => async () => STATE[state].test(await footer());

before(async () => {
  assert.ok(standin, "VELMORAN_E2E_STANDIN_ENGINE is not set (the CTest registration sets it)");
  mixedPort = await freePort();
  s = await Session.start({
    name: "engine",
    prepareHome: (home) => {
      installStandinEngine(dataDirOf(home), standin);
      writeStore(home, { profiles: [{ id: "e2e", name: "E2E", content: directProfile(mixedPort) }], mixedPort });
    },
  });
  await s.wd.wait(until.elementLocated(By.css(".vl-system-foot")), LAUNCH_WAIT_MS);
});

after(async () => {
  if (s?.wd) await s.screenshot("final").catch(() => {});
  // Nothing of the engine may outlive the run, whatever happened above.
  const pid = enginePid ?? descriptor()?.pid;
  await s?.stop();
  if (pid && alive(pid)) {
    process.kill(pid, "SIGKILL");
    assert.fail(`the engine ${pid} outlived the application`);
  }
});

test("the footer shows the engine stopped before anything starts it", async () => {
  await s.wd.wait(footerReads("Stopped"), 30000, "footer never read Stopped");
});

test("core_start starts the stand-in engine through the supervisor and the footer shows it running", async () => {
  assert.deepEqual(JSON.parse(await s.invoke("core_start")), { ok: null });
  const d = descriptor();
  assert.ok(d, "no descriptor was written");
  enginePid = d.pid;
  assert.ok(alive(enginePid));
  assert.match(readFileSync(`/proc/${enginePid}/cmdline`, "utf8"), /binaries\/mihomo\0-d\0/);
  // The status names what the engine runs: the stored profile in rule mode on the configured ports.
  const status = JSON.parse(await s.invoke("core_status")).ok;
  assert.equal(status.state, "Running");
  const { controller_port, profile_revision, ...running } = status.running;
  assert.deepEqual(running, { engine: "mihomo", profile_id: "e2e", mode: "rule", mixed_port: mixedPort, tun: false });
  assert.equal(controller_port, d.port);
  assert.equal(typeof profile_revision, "string");
  await s.wd.wait(footerReads("Running"), 30000, "footer never read Running");
  await s.screenshot("running");
  // The engine listens on its mixed port.
  await new Promise((resolve, reject) => {
    const socket = connect(mixedPort, "127.0.0.1", () => {
      socket.end();
      resolve();
    });
    socket.once("error", reject);
  });
});

test("core_stop stops it and the footer follows", async () => {
  assert.deepEqual(JSON.parse(await s.invoke("core_stop")), { ok: null });
  assert.ok(!alive(enginePid), "the engine still runs");
  assert.equal(descriptor(), null);
  await s.wd.wait(footerReads("Stopped"), 30000, "footer never read Stopped again");
  await s.screenshot("stopped");
});

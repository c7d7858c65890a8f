// Lightweight mode in the real window: with the stand-in engine running and "lightweight_close" on,
// closing the main window (Close Window of the app menu) releases the window and its web process
// while the application, the engine and its descriptor stay; a second launch brings the window back
// in the same process. The figures (processes and their memory before and after) go to
// lightweight-figures.json among the artifacts. No engine process outlives the run.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { Session, dataDirOf, installStandinEngine, ended, killGroup, visibleWindows, directProfile, writeStore, coreDescriptor, processAlive as alive } from "./harness.mjs";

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


async function until(check, limitMs, what) {
  const end = Date.now() + limitMs;
  while (Date.now() < end) {
    if (await check()) return;
    await sleep(100);
  }
  assert.fail(what);
}

let s;
let enginePid;
const figures = {};
const descriptor = () => coreDescriptor(s.dataDir());
const webProcesses = () => s.memory().filter((p) => p.name.startsWith("WebKitWebProces"));
const mainWindows = () => visibleWindows(s.display, "Velmoran", s.appPid);

before(async () => {
  assert.ok(standin, "VELMORAN_E2E_STANDIN_ENGINE is not set (the CTest registration sets it)");
  const mixedPort = await freePort();
  s = await Session.start({
    name: "lightweight",
    prepareHome: (home) => {
      installStandinEngine(dataDirOf(home), standin);
      writeStore(home, {
        profiles: [{ id: "e2e", name: "E2E", content: directProfile(mixedPort) }],
        mixedPort,
        ui: { lightweight_close: true },
      });
    },
  });
  await s.bootDone();
});

after(async () => {
  writeFileSync(join(s?.artifacts ?? ".", "lightweight-figures.json"), JSON.stringify(figures, null, 2));
  console.log(JSON.stringify(figures));
  const pid = enginePid ?? (s ? descriptor()?.pid : undefined);
  await s?.stop();
  if (pid && alive(pid)) {
    process.kill(pid, "SIGKILL");
    assert.fail(`the engine ${pid} outlived the application`);
  }
});

test("closing the main window with an engine running releases the window and its web process", async () => {
  assert.deepEqual(JSON.parse(await s.invoke("core_start")), { ok: null });
  enginePid = descriptor()?.pid;
  assert.ok(enginePid && alive(enginePid), "the engine did not start");
  await until(async () => (await mainWindows()).length === 1, 30000, "the main window is not on the screen");
  const before = webProcesses();
  figures.before = s.seen;
  assert.ok(before.length >= 1, "no web process found");

  await s.pressKeys("ctrl+w");
  await until(async () => (await mainWindows()).length === 0, 30000, "the main window is still on the screen");
  // The main window's web process ends with its web view; a notifications window, if the notice
  // center opened one, keeps its own.
  await until(() => webProcesses().length < before.length, 30000, "the main window's web process is still running");
  await sleep(1000);
  figures.lightweight = s.memory();
  const pss = (list) => Math.round(list.reduce((a, p) => a + p.pssKiB, 0) / 102.4) / 10;
  figures.totalPssMiB = { before: pss(figures.before), lightweight: pss(figures.lightweight) };

  assert.ok(alive(s.appPid), "the application ended");
  assert.ok(alive(enginePid), "the engine was stopped");
  assert.equal(descriptor()?.pid, enginePid, "the engine's descriptor changed");
});

test("a second launch brings the main window back in the same process", async () => {
  const env = {
    PATH: process.env.PATH,
    HOME: s.home,
    DISPLAY: s.display,
    XDG_RUNTIME_DIR: join(s.home, ".runtime"),
    NO_AT_BRIDGE: "1",
    LANG: "C.UTF-8",
  };
  const second = spawn(s.app, [], { detached: true, stdio: "ignore", env });
  try {
    assert.ok(await ended(second, 30000), "the second launch did not hand over and end");
    assert.equal(second.exitCode, 0);
  } finally {
    killGroup(second, "SIGKILL");
  }
  await until(async () => (await mainWindows()).length === 1, 30000, "the main window did not come back");
  assert.ok(webProcesses().length >= 1, "the new window has no web process");
  assert.ok(alive(enginePid), "the engine was stopped");
});

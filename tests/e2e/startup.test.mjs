// Start-up of the real application without a driver: the main window stays unmapped while setup
// waits for a core guard's recovery (the main thread is held there), appears once setup is done, and
// a termination request of the system goes through the exit flow to a clean end.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { ended, killGroup, startXvfb, visibleWindows } from "./harness.mjs";

const app = process.env.VELMORAN_E2E_APP;
let home, data, xvfb, display;
const children = [];

function spawnGroup(cmd, args, env) {
  const child = spawn(cmd, args, { detached: true, stdio: ["ignore", "ignore", "pipe"], env });
  child.log = "";
  child.stderr.on("data", (d) => (child.log += d));
  children.push(child);
  return child;
}

// Holds an exclusive lock on `file` (as another process would) until the holder is ended.
async function holdLock(file) {
  const holder = spawnGroup("flock", ["-x", file, "-c", "sleep 600"], { PATH: process.env.PATH });
  for (let i = 0; i < 100; ++i) {
    if (spawnSync("flock", ["-n", file, "true"]).status !== 0) return holder;
    await sleep(20);
  }
  throw new Error(`could not hold ${file}`);
}

before(async () => {
  assert.ok(app, "VELMORAN_E2E_APP is not set");
  home = mkdtempSync(join(tmpdir(), "velmoran-e2e-"));
  data = join(home, "Library/Application Support/com.norvale.velmoran");
  mkdirSync(data, { recursive: true, mode: 0o700 });
  mkdirSync(join(home, ".runtime"), { mode: 0o700 });
  ({ child: xvfb, display } = await startXvfb());
});

after(async () => {
  for (const c of children) {
    killGroup(c, "SIGKILL");
    await ended(c, 2000);
  }
  if (xvfb) {
    xvfb.kill("SIGTERM");
    await ended(xvfb, 3000);
  }
  if (home) rmSync(home, { recursive: true, force: true });
});

test("the window waits for setup, then a termination request ends the application cleanly", async () => {
  const instance = await holdLock(join(data, "app.lock"));
  const recovery = await holdLock(join(data, "kernel-guard-recovery.lock"));
  const velmoran = spawnGroup(app, [], {
    PATH: process.env.PATH,
    HOME: home,
    DISPLAY: display,
    XDG_RUNTIME_DIR: join(home, ".runtime"),
    NO_AT_BRIDGE: "1",
  });

  // Setup is waiting for the recovery: the process runs, its window is not on the screen.
  await sleep(2500);
  assert.equal(velmoran.exitCode, null, velmoran.log);
  assert.deepEqual(await visibleWindows(display, "Velmoran", velmoran.pid), []);

  // The instance lock is let go first, and only once it is really free is the recovery lock let go:
  // setup retries the instance lock the moment the recovery ends, and a lock still held then is
  // another instance.
  killGroup(instance, "SIGKILL");
  for (let i = 0; i < 100 && spawnSync("flock", ["-n", join(data, "app.lock"), "true"]).status !== 0; ++i) await sleep(20);
  killGroup(recovery, "SIGKILL");
  let shown = [];
  for (let i = 0; i < 150 && shown.length === 0; ++i) {
    await sleep(100);
    shown = await visibleWindows(display, "Velmoran", velmoran.pid);
  }
  assert.equal(shown.length, 1, `the main window did not appear\n${velmoran.log}`);

  velmoran.kill("SIGTERM");
  assert.ok(await ended(velmoran, 30000), `the application did not end after SIGTERM\n${velmoran.log}`);
  assert.equal(velmoran.exitCode, 0, velmoran.log);
});

// A store snapshot restored in the real window reaches the running engine through the
// configuration-change transaction: with the stand-in engine installed as mihomo and running on the
// profile "Travel", the snapshot taken while "Home" was active is restored from the snapshot dialog
// and the engine's controller then serves Home's nodes, not Travel's; the restore is itself undone
// by the newest snapshot. No engine process outlives the run. Screenshot: backup-engine-snapshots.png.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { By, until, error as wdError } from "selenium-webdriver";
import { Session, dataDirOf, installStandinEngine, writeStore, coreDescriptor, processAlive as alive } from "./harness.mjs";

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


const profile = (port, nodes) =>
  `mixed-port: ${port}\nmode: rule\nproxies:\n` +
  nodes.map((n) => `  - {name: ${n}, type: socks5, server: 127.0.0.1, port: 9}\n`).join("") +
  `proxy-groups:\n  - {name: PROXY, type: select, proxies: [${nodes.join(", ")}]}\nrules:\n  - MATCH,DIRECT\n`;
const HOME_NODES = ["home-a", "home-b"];
const TRAVEL_NODES = ["travel-a"];

let s;
const enginePids = new Set();

const descriptor = () => coreDescriptor(s.dataDir());
// The nodes of either profile that the running engine serves.
async function engineNodes() {
  const d = descriptor();
  enginePids.add(d.pid);
  const r = await fetch(`http://127.0.0.1:${d.port}/proxies`, { headers: { Authorization: `Bearer ${d.secret}` } });
  assert.equal(r.status, 200);
  const { proxies } = await r.json();
  return Object.keys(proxies)
    .filter((name) => HOME_NODES.includes(name) || TRAVEL_NODES.includes(name))
    .sort();
}
const reply = async (cmd, args) => {
  const text = await s.invoke(cmd, args);
  const r = JSON.parse(text);
  assert.ok("ok" in r, `${cmd}: ${text}`);
  return r.ok;
};

before(async () => {
  assert.ok(standin, "VELMORAN_E2E_STANDIN_ENGINE is not set (the CTest registration sets it)");
  const port = await freePort();
  s = await Session.start({
    name: "backup-engine",
    prepareHome: (home) => {
      installStandinEngine(dataDirOf(home), standin);
      writeStore(home, {
        profiles: [
          { id: "home", name: "Home", content: profile(port, HOME_NODES) },
          { id: "travel", name: "Travel", content: profile(port, TRAVEL_NODES) },
        ],
        mixedPort: port,
      });
    },
  });
  await s.bootDone();
});

after(async () => {
  if (s?.wd) await s.screenshot("final").catch(() => {});
  if (s) {
    const last = descriptor()?.pid;
    if (last) enginePids.add(last);
  }
  await s?.stop();
  const left = [...enginePids].filter(alive);
  for (const pid of left) process.kill(pid, "SIGKILL");
  assert.deepEqual(left, [], "an engine outlived the application");
});

// Notices of the engine's start would cover the menu and the dialog's close button.
const clearNotices = async () => {
  for (const n of (await reply("notification_snapshot")).active) await reply("notification_dismiss", { id: n.id });
};

// Opens the snapshot dialog from the Backup & migrate menu and answers its entries.
async function snapshotDialog() {
  await clearNotices();
  await s.clickNav(3, { onCovered: clearNotices });
  await s.clickReady(By.css(".vl-backup-trigger"), "the Backup & migrate menu", { onCovered: clearNotices });
  await s.clickReady(By.xpath("//button[@role='menuitem'][.//span[text()='Restore snapshot']]"), "Restore snapshot", {
    onCovered: clearNotices,
  });
  await s.wd.wait(until.elementLocated(By.css(".vl-recovery-list")), 30000, "no snapshot list");
  return s.wd.findElements(By.css(".vl-recovery-entry"));
}

// The restore button of the first snapshot entry whose text passes `match`, found anew on each try.
const restoreOf = (match) => async () => {
  for (const entry of await s.wd.findElements(By.css(".vl-recovery-entry")))
    if (match(await entry.getText())) return entry.findElement(By.css("button"));
  throw new wdError.NoSuchElementError("no such snapshot");
};

// Closes the snapshot dialog once its restore has answered. The dialog holds its close button
// disabled while a restore runs, and the restore answers only after the engine and the store have
// taken it (the events and the status menu follow the commit): a click before that lands on a
// disabled button and is lost, whatever the wait after it.
async function closeDialog() {
  const close = By.css(".vl-modal-header button");
  await s.wd.wait(() => s.wd.findElement(close).isEnabled(), 30000, "the restore does not answer");
  await s.clickReady(close, "the dialog's close button", { onCovered: clearNotices });
  await s.wd.wait(async () => (await s.wd.findElements(By.css(".vl-modal"))).length === 0, 30000, "the dialog stays");
}

// The engine takes a change before the store commits it: the saved store follows a moment later.
const activeProfile = () => JSON.parse(readFileSync(join(s.dataDir(), "store.json"), "utf8")).active_profile;
test("the engine follows a restored snapshot whose active profile differs", async () => {
  assert.deepEqual(JSON.parse(await s.invoke("core_start")), { ok: null });
  assert.deepEqual(await engineNodes(), HOME_NODES);
  // The switch saves the store, which keeps the Home store as a snapshot.
  assert.equal(await reply("set_active_profile", { id: "travel" }), null);
  assert.deepEqual(await engineNodes(), TRAVEL_NODES);

  const entries = await snapshotDialog();
  const home = [];
  for (const entry of entries) if ((await entry.getText()).includes("Home")) home.push(entry);
  assert.ok(home.length > 0, "no snapshot names Home as active");
  await s.screenshot("snapshots");
  await s.clickReady(restoreOf((text) => text.includes("Home")), "the restore of Home's snapshot", { onCovered: clearNotices });
  await s.wd.wait(async () => JSON.stringify(await engineNodes()) === JSON.stringify(HOME_NODES), 30000, "the engine does not serve Home's nodes");
  await s.wd.wait(() => activeProfile() === "home", 30000, "the store does not name Home as active");
  assert.match(readFileSync(join(s.dataDir(), "runtime", "core-decision.log"), "utf8"), /config change: (HotReload|Restart)\n$/);
  await closeDialog();

  // The restore saved the store too: the newest snapshot is Travel's, and restoring it undoes the restore.
  const again = await snapshotDialog();
  assert.match(await again[0].getText(), /Travel/);
  await s.clickReady(restoreOf(() => true), "the restore of the newest snapshot", { onCovered: clearNotices });
  await s.wd.wait(async () => JSON.stringify(await engineNodes()) === JSON.stringify(TRAVEL_NODES), 30000, "the engine does not serve Travel's nodes");
  await s.wd.wait(() => activeProfile() === "travel", 30000, "the store does not name Travel as active");
  await closeDialog();
});

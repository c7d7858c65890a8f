// The Monitor page in the real window against the stand-in engine: the engine lists 10,000 synthetic
// connections besides a real tunnel the test opens through its mixed port; the Connections view
// shows them (the engine's total with the thousand rows the native side forwards) and stays a
// virtual list; with the generated ones switched off it narrows to the tunnel and closes it in the
// engine; the Logs view shows the tunnel's log line as a connection row, filters by keyword and
// exports the redacted lines to a file through the native save dialog; the Stats view ranks
// today's traffic. Screenshots monitor-connections.png, monitor-logs.png, monitor-stats.png; the
// times to the first full list and to a filtered list, and the longest frame gap while the list
// updates and scrolls, are figures in monitor-figures.json, not limits.
//
// The run needs the engine supervisor and the monitor's commands; while either is a stand-in ("not
// available yet"), the tests are skipped.
import assert from "node:assert/strict";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { connect, createServer } from "node:net";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { By, until, error as wdError } from "selenium-webdriver";
import { Session, dataDirOf, installStandinEngine, writeStore, coreDescriptor, processAlive as alive } from "./harness.mjs";

const GENERATED = 10_000;
const LOAD_WAIT_MS = 120_000;
const standin = process.env.VELMORAN_E2E_STANDIN_ENGINE;
const figures = {};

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

// A loopback upstream that greets every connection and echoes what it receives.
function startUpstream() {
  const sockets = new Set();
  const server = createServer((socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
    socket.on("error", () => {});
    socket.write("hello\n");
    socket.pipe(socket);
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () =>
      resolve({
        port: server.address().port,
        close: () => {
          for (const s of sockets) s.destroy();
          server.close();
        },
      }),
    ),
  );
}

// A CONNECT tunnel through the engine's mixed port to the upstream; answers once data flowed.
function openTunnel(mixedPort, upstreamPort) {
  return new Promise((resolve, reject) => {
    const socket = connect(mixedPort, "127.0.0.1");
    let text = "";
    const state = { closed: false };
    socket.once("close", () => (state.closed = true));
    socket.on("error", reject); // after the answer a reset only ends the tunnel
    socket.on("data", (d) => {
      text += d;
      if (text.includes("hello\n")) resolve({ socket, state });
    });
    socket.write(`CONNECT 127.0.0.1:${upstreamPort} HTTP/1.1\r\nHost: 127.0.0.1:${upstreamPort}\r\n\r\n`);
    socket.write("ping\n".repeat(200));
  });
}

let s;
let upstream;
let mixedPort;
let tunnel;
let engineRuns = false;
let enginePid;

const descriptor = () => coreDescriptor(s.dataDir());
const goto = (page) =>
  s.wd.executeScript(`window.dispatchEvent(new CustomEvent("vl:goto", { detail: JSON.stringify({ page: arguments[0] }) }))`, page);
const text = (css) => s.wd.executeScript(`return document.querySelector(arguments[0])?.textContent ?? null`, css);
const engineConnections = async () => {
  const d = descriptor();
  const r = await fetch(`http://127.0.0.1:${d.port}/connections`, { headers: { Authorization: `Bearer ${d.secret}` } });
  return (await r.json()).connections ?? [];
};
// Sets a React-controlled input's value as typing would.
const typeInto = (css, value) =>
  s.wd.executeScript(
    `const input = document.querySelector(arguments[0]);
     const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
     set.call(input, arguments[1]);
     input.dispatchEvent(new Event("input", { bubbles: true }));`,
    css,
    value,
  );

before(async () => {
  assert.ok(standin, "VELMORAN_E2E_STANDIN_ENGINE is not set (the CTest registration sets it)");
  upstream = await startUpstream();
  mixedPort = await freePort();
  const profile = [`mixed-port: ${mixedPort}`, "mode: rule", "log-level: info", "proxies: []", "rules:", "  - MATCH,DIRECT", ""].join("\n");
  s = await Session.start({
    name: "monitor",
    env: { STANDIN_GENERATED_CONNECTIONS: String(GENERATED) },
    prepareHome: (home) => {
      installStandinEngine(dataDirOf(home), standin);
      writeStore(home, { profiles: [{ id: "e2e", name: "E2E", content: profile }], mixedPort });
    },
  });
  await s.bootDone();
  const unbuilt = (reply) => /not available yet|暂不可用/.test(reply);
  const reply = await s.invoke("core_start");
  if (unbuilt(reply) || unbuilt(await s.invoke("traffic_stats_control"))) return;
  assert.deepEqual(JSON.parse(reply), { ok: null });
  enginePid = descriptor()?.pid;
  engineRuns = true;
  await s.wd.executeScript(`window.__velmoranEmit("ui://lang", JSON.stringify("en"))`);
  tunnel = await openTunnel(mixedPort, upstream.port);
});

after(async () => {
  if (s?.wd) await s.screenshot("final").catch(() => {});
  tunnel?.socket.destroy();
  if (engineRuns) await s.invoke("core_stop").catch(() => {});
  const pid = enginePid ?? (s ? descriptor()?.pid : undefined);
  await s?.stop();
  upstream?.close();
  if (Object.keys(figures).length > 0 && s?.artifacts)
    writeFileSync(join(s.artifacts, "monitor-figures.json"), JSON.stringify(figures, null, 2));
  if (pid && alive(pid)) {
    process.kill(pid, "SIGKILL");
    assert.fail(`the engine ${pid} outlived the application`);
  }
});

test("the Connections view lists the engine's 10,000 connections as a virtual list", async (t) => {
  if (!engineRuns) return t.skip("the engine supervisor or the monitor commands are not built yet");
  const opened = Date.now();
  await goto("connections");
  const total = GENERATED + 1;
  await s.wd.wait(
    async () => (await text(".vl-conn-summary"))?.startsWith(`${total} connections (showing 1000)`),
    LOAD_WAIT_MS,
    "the engine's connections never showed",
  );
  figures.firstListMs = Date.now() - opened;
  // A thousand rows, of which only those in view are drawn.
  const drawn = await s.wd.findElements(By.css(".vl-conn-row[data-id]"));
  assert.ok(drawn.length > 5 && drawn.length < 200, `${drawn.length} rows drawn`);

  // The longest gap between frames while payloads keep arriving and the list scrolls: a figure.
  figures.longestFrameGapMs = await s.wd.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const table = document.querySelector(".vl-conn-table");
    let last = performance.now(), longest = 0;
    const end = last + 3000;
    function frame(now) {
      longest = Math.max(longest, now - last);
      last = now;
      table.scrollTop = (table.scrollTop + 480) % (table.scrollHeight - table.clientHeight);
      if (now < end) requestAnimationFrame(frame); else done(Math.round(longest));
    }
    requestAnimationFrame(frame);`);
  await s.wd.executeScript(`document.querySelector(".vl-conn-table").scrollTop = 1e9`);
  await s.wd.wait(
    async () => (await s.wd.findElements(By.css(`.vl-conn-row[data-id="00000000-0000-4000-8000-000000000998"]`))).length === 1,
    30000,
    "the last rows never drew at the bottom",
  );

  const filtered = Date.now();
  await typeInto(".vl-conn-filter input", "site42");
  await s.wd.wait(async () => /\(showing 11\)/.test(await text(".vl-conn-summary")), 30000, "the filter never applied");
  figures.filterMs = Date.now() - filtered;
  await s.screenshot("connections");
});

test("closing the tunnel's connection in the view closes it in the engine", async (t) => {
  if (!engineRuns) return t.skip("the engine supervisor or the monitor commands are not built yet");
  // The generated connections are switched off (the control file wins over the environment and is
  // read at every frame), so that the list narrows to the tunnel's row.
  writeFileSync(join(s.dataDir(), "runtime", "standin-faults"), "generated_connections=0\n");
  const listed = await engineConnections();
  const mine = listed.find((c) => c.metadata?.destinationPort === String(upstream.port));
  assert.ok(mine, `the engine does not list the tunnel (closed: ${tunnel.state.closed}; ${listed.length} listed; others: ${JSON.stringify(listed.filter((c) => !c.id.startsWith("00000000-0000-4000-8000-")).slice(0, 3))})`);
  await typeInto(".vl-conn-filter input", "127.0.0.1");
  // A part of the tunnel's row once it shows its DIRECT chain, looked up afresh at each try: a handle
  // can go stale while payloads redraw the list.
  const rowPart = (css) => async () => {
    const row = await s.wd.findElement(By.css(`.vl-conn-row[data-id="${mine.id}"]`));
    if (!/DIRECT/.test(await row.getText())) throw new wdError.NoSuchElementError("the row shows no DIRECT chain yet");
    return row.findElement(By.css(css));
  };

  // A click on the row opens its details: the engine's record, field by field, then closed again.
  await s.clickReady(rowPart(".vl-conn-target"), "the tunnel's row with its DIRECT chain");
  await s.wd.wait(until.elementLocated(By.css(".vl-modal .vl-conn-fields")), 30000, "the details dialog never opened");
  assert.equal(await text(".vl-modal-title"), "Connection details");
  // Pairs in the dialog's order (an object loses its key order on the way back from the page).
  const pairs = await s.wd.executeScript(
    `return [...document.querySelectorAll(".vl-modal .vl-conn-field")].map((f) => [f.querySelector("dt").textContent, f.querySelector("dd").textContent]);`,
  );
  const shown = Object.fromEntries(pairs);
  const md = mine.metadata ?? {};
  const or = (value) => (value ? String(value) : "—");
  // The process is the application's own lookup of the socket's owner: its field is there, its value not the engine's.
  assert.deepEqual(pairs.map(([label]) => label), ["Target", "Network", "Type", "Rule", "Chain", "Process", "ID"]);
  assert.deepEqual(
    { ...shown, Process: undefined },
    {
      Target: `${md.host || md.destinationIP}:${md.destinationPort}`,
      Network: or(md.network),
      Type: or(md.type),
      // The rule and its payload, as the native side joins them (a blank before a payload, even an empty one).
      Rule: or(typeof mine.rulePayload === "string" ? `${mine.rule} ${mine.rulePayload}` : mine.rule),
      Chain: "DIRECT",
      Process: undefined,
      ID: mine.id,
    },
  );
  await s.clickReady(By.css('.vl-modal-header button[aria-label="Close"]'), "the details dialog's close button");
  await s.wd.wait(async () => (await s.wd.findElements(By.css(".vl-modal"))).length === 0, 30000, "the details dialog stayed open");

  await s.clickReady(rowPart(".vl-conn-menu"), "the tunnel's row menu");
  await s.clickReady(By.css(".vl-conn-close"), "the row menu's close item");
  // The search itself can meet a row that the list redraws meanwhile: asked again at the next try.
  await s.wd.wait(
    async () => {
      try {
        return (await s.wd.findElements(By.css(`.vl-conn-row[data-id="${mine.id}"]`))).length === 0;
      } catch (e) {
        if (e?.name === "StaleElementReferenceError") return false;
        throw e;
      }
    },
    30000,
    "the row stayed",
  );
  await s.wd.wait(() => tunnel.state.closed, 30000, "the engine kept the tunnel open");
  assert.ok(!(await engineConnections()).some((c) => c.id === mine.id));
});

test("the Logs view shows the tunnel's line, filters by keyword and exports the redacted lines", async (t) => {
  if (!engineRuns) return t.skip("the engine supervisor or the monitor commands are not built yet");
  await goto("logs");
  await s.wd.wait(async () => (await text(".vl-logs-empty")) !== "Connecting to logs…", 30000, "the log subscription never answered");
  // A connection made while the view watches: its line arrives through the live stream.
  const second = await openTunnel(mixedPort, upstream.port);
  t.after(() => second.socket.destroy());
  const needle = `127.0.0.1:${upstream.port}`;
  await s.wd.wait(
    async () => (await s.wd.executeScript(
      `return [...document.querySelectorAll(".vl-log-conn .vl-log-target")].some((e) => e.textContent === arguments[0])`, needle)),
    30000,
    "the tunnel's log line never showed as a connection row",
  );
  await typeInto("#vl-log-search", "no line holds this");
  await s.wd.wait(async () => (await text(".vl-logs-empty")) === "No log entries match the filter", 30000, "the filter let lines pass");
  await typeInto("#vl-log-search", needle);
  await s.wd.wait(async () => (await s.wd.findElements(By.css(".vl-log-conn"))).length > 0, 30000, "the filter hid the line");
  const shown = await s.wd.findElements(By.css(".vl-log-line"));
  for (const line of shown) assert.ok((await line.getText()).includes(needle));
  await s.screenshot("logs");

  await s.clickReady(By.css(".vl-logs-export"), "the export button");
  const confirm = await s.wd.wait(until.elementLocated(By.css(".vl-logs-export-confirm")), 30000, "no export preview");
  const preview = await text(".vl-logs-preview");
  assert.match(preview, /^\[info\] \[TCP\] \[target redacted\] match Match using DIRECT/);
  const file = join(s.home, "monitor-logs.txt");
  await s.chooseFile(confirm, file, true);
  await s.wd.wait(() => existsSync(file), 30000, "the export file was not written");
  await s.wd.wait(async () => (await s.wd.findElements(By.css(".vl-logs-export-confirm"))).length === 0, 30000, "the preview stayed");
  const written = readFileSync(file, "utf8");
  assert.equal(written, preview);
  assert.ok(!written.includes("127.0.0.1"));
});

test("the Stats view shows today's traffic of the engine's connections", async (t) => {
  if (!engineRuns) return t.skip("the engine supervisor or the monitor commands are not built yet");
  await goto("stats");
  // Recording counts what grew between frames; refresh until today's figures arrived, as a user
  // would: once a second at most, and only after the last refresh came back.
  await s.wd.wait(
    async () => {
      if ((await s.wd.findElements(By.css(".vl-stats-rank"))).length > 0) return true;
      await s.wd.executeScript(
        `const refresh = document.querySelector(".vl-stats-refresh");
         if (refresh && !refresh.hasAttribute("aria-busy")) refresh.click();`,
      );
      return false;
    },
    60000,
    "no traffic was ranked",
    1000,
  );
  assert.equal((await s.wd.findElements(By.css(".vl-stats-bar"))).length, 7);
  const domains = await s.wd.executeScript(
    `return [...document.querySelectorAll(".vl-stats-ranking")][0].querySelectorAll(".vl-stats-rank-key").length`);
  assert.ok(domains > 0);
  await s.screenshot("stats");
});

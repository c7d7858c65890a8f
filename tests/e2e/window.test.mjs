// The main window in the real application: boot under the packaged policy, navigation, a command
// round trip, a native event, and the start-up and memory figures of the idle window.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { By, until } from "selenium-webdriver";
import { ORIGIN, Session, LAUNCH_WAIT_MS } from "./harness.mjs";

let s;
before(async () => {
  s = await Session.start({ name: "window" });
});
after(async () => {
  if (s?.wd) await s.screenshot("final").catch(() => {});
  await s?.stop();
});

const view = () => s.wd.executeScript(`return document.querySelector(".vl-page-content")?.className ?? null`);

async function waitForView(page, limitMs = 10000) {
  await s.wd.wait(async () => (await view())?.includes(`vl-view-${page}`), limitMs, `page ${page} not shown`);
}

test("the page boots from the packaged assets and the boot skeleton goes away", async () => {
  assert.match(await s.wd.getCurrentUrl(), /^velmoran-app:\/\/localhost\/index\.html/);
  await s.wd.wait(until.elementLocated(By.css(".vl-page-content")), LAUNCH_WAIT_MS);
  await s.bootDone();
  // The first load of the session began with the launch: its first paint is the start-up figure.
  const paint = await s.wd.executeScript(`
    const p = performance.getEntriesByType("paint");
    const first = p.find((e) => e.name === "first-paint") ?? p.find((e) => e.name === "first-contentful-paint");
    return first ? performance.timeOrigin + first.startTime : null;`);
  if (paint) s.firstPaintMs = Math.round(paint - s.launchedAt);
  const path = await s.screenshot("booted");
  assert.ok(path.endsWith(".png"));
});

test("the policy admits the packaged inline scripts by digest and refuses a modified one", async () => {
  const result = await s.wd.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const original = document.querySelector("head script:not([src])").textContent;
    const violations = [];
    document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective + " " + e.blockedURI));
    window.__vlModifiedRan = false;
    const add = (text) => { const el = document.createElement("script"); el.textContent = text; document.head.append(el); };
    add(original);
    const afterOriginal = violations.length;
    add(original + "\\nwindow.__vlModifiedRan = true;");
    setTimeout(() => done({ afterOriginal, violations, ran: window.__vlModifiedRan }), 200);
  `);
  assert.equal(result.afterOriginal, 0, "the packaged script text itself is admitted");
  assert.equal(result.ran, false, "a modified inline script must not run");
  assert.equal(result.violations.length, 1);
  assert.match(result.violations[0], /^script-src(-elem)? inline$/);
});

test("a command round trip, and the shell's own command under the main window's grants", async () => {
  const status = JSON.parse(await s.invoke("core_status"));
  assert.ok(status.ok && typeof status.ok.state === "string", JSON.stringify(status));
  assert.deepEqual(JSON.parse(await s.invoke("plugin:app|version")), { ok: "0.15.8" });
  assert.match(JSON.parse(await s.invoke("no_such_command")).err, /^Command no_such_command not found$/);
});

test("navigation by ?goto= opens the requested page", async () => {
  await s.wd.get(`${ORIGIN}/index.html?goto=logs`);
  await waitForView("logs");
  await s.wd.get(`${ORIGIN}/index.html?goto=stats`);
  await waitForView("stats");
});

test("the app menu's Settings… key brings the ui://goto event to the open window", async () => {
  await s.wd.get(`${ORIGIN}/index.html`);
  await waitForView("home");
  const events = s.wd.executeScript(`
    window.__vlEvents = [];
    const emit = window.__velmoranEmit;
    window.__velmoranEmit = (name, payload) => { window.__vlEvents.push([name, payload]); emit(name, payload); };`);
  await events;
  await s.pressKeys("ctrl+comma");
  await waitForView("settings");
  const seen = await s.wd.executeScript(`return window.__vlEvents`);
  assert.deepEqual(seen.filter(([name]) => name === "ui://goto"), [["ui://goto", '"settings"']]);
  await s.screenshot("settings");
});

test("no navigation leaves the packaged origin", async () => {
  await s.wd.get(`${ORIGIN}/index.html`);
  await s.wd.executeScript(`location.href = "https://example.invalid/"`);
  await sleep(300);
  assert.match(await s.wd.getCurrentUrl(), /^velmoran-app:\/\/localhost\//);
});

// The window answers commands only to the application's own page: a page of another origin that
// would call them is never let in, whether the page sends itself there or frames it (the policy allows no frame of another origin). The shell's refusal of a
// message from such a page (gtk_shell.cpp) stands behind these walls.
test("a page that is not the application's never reaches the commands", async () => {
  const requests = [];
  const stranger = createServer((req, res) => {
    requests.push(req.url);
    res.writeHead(200, { "content-type": "text/html" });
    res.end(`<script>window.webkit.messageHandlers.velmoranIpc.postMessage('{"cmd":"core_stop"}')</script>`);
  });
  await new Promise((resolve) => stranger.listen(0, "127.0.0.1", resolve));
  const url = `http://127.0.0.1:${stranger.address().port}/`;
  try {
    await s.wd.get(`${ORIGIN}/index.html`);
    for (const target of [url, "about:blank", "data:text/html,<p>x</p>"])
      await s.wd.executeScript(`location.href = arguments[0]`, target);
    const framed = await s.wd.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const violations = [];
       document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
       const frame = document.createElement("iframe");
       frame.src = arguments[0];
       document.body.append(frame);
       setTimeout(() => { frame.remove(); done(violations); }, 500);`,
      url,
    );
    assert.ok(framed.some((d) => d.startsWith("frame-src") || d.startsWith("child-src") || d.startsWith("default-src")), JSON.stringify(framed));
    await sleep(300);
    assert.match(await s.wd.getCurrentUrl(), /^velmoran-app:\/\/localhost\//);
    assert.deepEqual(requests, [], "no request reached the other origin's page");
    // The application's own page still speaks to the shell.
    assert.ok(JSON.parse(await s.invoke("core_status")).ok);
  } finally {
    stranger.close();
  }
});

test("figures: launch to first paint, and the idle window's memory", async () => {
  await s.wd.get(`${ORIGIN}/index.html`);
  await waitForView("home");
  const paint = await s.wd.executeScript(`
    const p = performance.getEntriesByType("paint");
    const first = p.find((e) => e.name === "first-paint") ?? p.find((e) => e.name === "first-contentful-paint");
    return { origin: performance.timeOrigin, first: first ? first.startTime : null };`);
  await sleep(3000);
  const memory = s.memory();
  const figures = {
    note: "first paint of the page after the latest load; launch figure from the first session's load",
    memory,
    totalPssMiB: Math.round(memory.reduce((a, p) => a + p.pssKiB, 0) / 102.4) / 10,
    firstPaintOfReloadMs: paint.first,
    launchToFirstPaintMs: s.firstPaintMs,
  };
  writeFileSync(join(s.artifacts, "window-figures.json"), JSON.stringify(figures, null, 2));
  console.log(JSON.stringify(figures));
  assert.ok(memory.length >= 2, "the application and its web process are found");
});

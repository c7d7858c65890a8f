// The first connection of a new user in the real window, from a store without profiles and the
// stand-in engine installed as mihomo: the Overview leads to the import and marks the setup as
// pending; a subscription from a loopback server of the test is imported through the Profiles
// page; the guide's start button starts the engine; the system-proxy switch takes traffic over
// (in the networksetup stand-in); traffic through the engine's mixed port to another loopback
// server reaches the headline's state, the rate card and the traffic chart. The verification
// against GitHub is offered but not run (no test leaves the machine). Screenshots:
// first-connection-import.png, first-connection-running.png. No engine process outlives the run.
import assert from "node:assert/strict";
import { createServer as createHttpServer, request } from "node:http";
import { createServer } from "node:net";
import { after, before, test } from "node:test";
import { By, until } from "selenium-webdriver";
import { Session, dataDirOf, installStandinEngine, writeNetworkServices, writeStore, coreDescriptor, pageHelpers, processAlive as alive, LAUNCH_WAIT_MS } from "./harness.mjs";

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
let subscriptions;
let subscriptionUrl;
let downloads;
let downloadPort;

const descriptor = () => coreDescriptor(s.dataDir());

before(async () => {
  assert.ok(standin, "VELMORAN_E2E_STANDIN_ENGINE is not set (the CTest registration sets it)");
  mixedPort = await freePort();
  const profile =
    `mixed-port: ${mixedPort}\nmode: rule\nproxies:\n  - {name: node-a, type: socks5, server: 127.0.0.1, port: 9}\n` +
    `proxy-groups:\n  - {name: PROXY, type: select, proxies: [node-a]}\nrules:\n  - MATCH,DIRECT\n`;
  subscriptions = createHttpServer((req, res) => {
    res.writeHead(200, { "content-type": "text/yaml" });
    res.end(profile);
  });
  await new Promise((resolve) => subscriptions.listen(0, "127.0.0.1", resolve));
  subscriptionUrl = `http://127.0.0.1:${subscriptions.address().port}/first.yaml`;
  // The far end of the traffic: 256 KiB per request.
  const body = Buffer.alloc(256 * 1024, 120);
  downloads = createHttpServer((req, res) => {
    res.writeHead(200, { "content-type": "application/octet-stream", "content-length": body.length });
    res.end(body);
  });
  await new Promise((resolve) => downloads.listen(0, "127.0.0.1", resolve));
  downloadPort = downloads.address().port;

  s = await Session.start({
    name: "first-connection",
    prepareHome: (home) => {
      installStandinEngine(dataDirOf(home), standin);
      writeStore(home, { mixedPort });
      // The user's network services in the networksetup stand-in.
      writeNetworkServices(home, { services: [{ name: "Wi-Fi", enabled: true, hardware_port: "Wi-Fi", device: "en0" }] });
    },
  });
  await s.wd.wait(until.elementLocated(By.css(".vl-home-page")), LAUNCH_WAIT_MS);
  await s.bootDone();
});

after(async () => {
  if (s?.wd) await s.screenshot("final").catch(() => {});
  const pid = descriptor()?.pid;
  await s?.stop();
  subscriptions?.close();
  downloads?.close();
  if (pid && alive(pid)) {
    process.kill(pid, "SIGKILL");
    assert.fail(`the engine ${pid} outlived the application`);
  }
});

// The page helpers of the session the suite starts (made when used: the session starts later).
const page = () => pageHelpers(s);
const text = (css) => page().text(css);
const waitText = (...args) => page().waitText(...args);
const buttonNamed = (name) => page().buttonNamed(name);
const typeInto = (box, value) => page().typeInto(box, value);
const clearToasts = () => page().clearToasts();
const clickWhenEnabled = (locator, label) => page().clickWhenEnabled(locator, label);

// One download through the engine's mixed port, as a program using the HTTP proxy would make it.
const throughProxy = () =>
  new Promise((resolve, reject) => {
    const req = request(
      { host: "127.0.0.1", port: mixedPort, path: `http://127.0.0.1:${downloadPort}/blob`, headers: { host: `127.0.0.1:${downloadPort}` } },
      (res) => {
        let n = 0;
        res.on("data", (chunk) => (n += chunk.length));
        res.on("end", () => resolve({ status: res.statusCode, bytes: n }));
      },
    );
    req.on("error", reject);
    req.end();
  });

test("a fresh store leads to the import and marks the setup as pending", async () => {
  await waitText(".vl-home-headline", (t) => t === "System proxy off", "headline of a ready page");
  await s.wd.wait(until.elementLocated(buttonNamed("Import profile")), 30000, "no import step");
  const stored = await s.wd.executeScript(`return localStorage.getItem("velmoran:first-connection")`);
  assert.equal(stored, "pending");
  await s.screenshot("import");
});

test("a subscription imported from a loopback server makes the guide offer the start", async () => {
  // The step's button opens the Profiles page with its import dialog.
  await clickWhenEnabled(buttonNamed("Import profile"), "the import step's button");
  await s.wd.wait(until.elementLocated(By.id("profile-url")), 30000, "import dialog");
  // Pasted once, as the user would; the dialog judges the text before it lets the import go.
  await typeInto(await s.wd.findElement(By.id("profile-url")), subscriptionUrl);
  await waitText(".vl-import-compatibility > p", (t) => t.includes("does not fetch the URL"), "the import dialog never judged the URL");
  await clickWhenEnabled(By.xpath("//div[contains(@class,'vl-modal')]//button[@data-variant='primary']"), "the import button");
  await s.wd.wait(async () => (await s.wd.findElements(By.id("profile-url"))).length === 0, 30000, "dialog stays open");
  const active = JSON.parse(await s.invoke("active_profile_id")).ok;
  assert.ok(active, "the imported profile is not active");

  await s.clickNav(0, { onCovered: clearToasts });
  await s.wd.wait(until.elementLocated(buttonNamed("Start core")), 30000, "no start step after the import");
  assert.equal(await s.wd.executeScript(`return localStorage.getItem("velmoran:first-connection")`), "pending");
});

test("the guide starts the engine and the switch takes traffic over", async () => {
  await clickWhenEnabled(buttonNamed("Start core"), "the start step's button");
  await waitText(".vl-rate-state", (t) => t.trim() === "mihomo", "the rate card never shows the running engine", 60000);
  assert.ok(alive(descriptor().pid));
  await waitText(".vl-route-takeover", (t) => t === "Standby · traffic not taken over", "no standby mark");
  await clickWhenEnabled(By.id("vl-setup-system-proxy"), "the system-proxy switch");
  await waitText(".vl-home-headline", (t) => t === "System proxy running", "headline after the takeover");
  assert.deepEqual(JSON.parse(await s.invoke("sysproxy_status")).ok, { enabled: true, port: mixedPort });
  // The last step is the verification, offered but not run here.
  await s.wd.wait(until.elementLocated(buttonNamed("Test GitHub")), 30000, "no verify step");
});

test("traffic through the mixed port reaches the rate card and the chart", async () => {
  const deadline = Date.now() + 60000;
  let shown = false;
  while (!shown && Date.now() < deadline) {
    const r = await throughProxy();
    assert.equal(r.status, 200);
    assert.equal(r.bytes, 256 * 1024);
    shown = await s.wd.executeScript(
      `const tiles = [...document.querySelectorAll(".vl-rate-tile b")].map((b) => b.textContent);
       return document.querySelectorAll(".vl-traffic-plot path").length === 2 &&
         tiles.some((t) => t !== "0 B/s") &&
         document.querySelector(".vl-session-strip dd")?.textContent !== "—";`,
    );
  }
  assert.ok(shown, "no traffic shown by the rate card and the chart");
  await s.screenshot("running");
  const samples = Number(await s.wd.executeScript(`return document.querySelector(".vl-traffic-plot").dataset.samples`));
  assert.ok(samples >= 2 && samples <= 120, `samples ${samples}`);
  assert.equal(await text(".vl-home-headline"), "System proxy running");
});

test("switching the system proxy off puts the user's settings back", async () => {
  await clickWhenEnabled(By.id("vl-setup-system-proxy"), "the system-proxy switch");
  await waitText(".vl-home-headline", (t) => t === "System proxy off", "headline after the switch");
  assert.deepEqual(JSON.parse(await s.invoke("sysproxy_status")).ok, { enabled: false, port: 0 });
});

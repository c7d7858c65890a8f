// The Diagnostics page in the real window: a diagnosis run shows its seven rows as the native
// checks answer them (no engine yet: the engine's checks fail or are skipped, the system proxy is
// off, direct DNS resolves), and the DNS probe panel runs a check of the system resolver beside
// the engine path. Every probe goes to a loopback server of this test.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { after, before, test } from "node:test";
import { By, until } from "selenium-webdriver";
import { Session, LAUNCH_WAIT_MS, pageHelpers } from "./harness.mjs";

let s;
let server;
const seen = [];
before(async () => {
  server = createServer((req, res) => {
    seen.push(req.url);
    res.writeHead(204).end();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  s = await Session.start({
    name: "diagnostics",
    env: { VELMORAN_PROBE_ORIGIN: `http://127.0.0.1:${server.address().port}` },
  });
  await s.wd.wait(until.elementLocated(By.css(".vl-page-content")), LAUNCH_WAIT_MS);
  await s.wd.wait(async () => (await s.wd.findElements(By.id("vl-boot"))).length === 0, LAUNCH_WAIT_MS, "boot skeleton stays");
});
after(async () => {
  if (s?.wd) await s.screenshot("final").catch(() => {});
  await s?.stop();
  await new Promise((resolve) => server?.close(resolve));
});

const NAV = ["home", "proxies", "monitor", "profiles", "settings"];
async function openDiagnostics() {
  await s.clickNav(NAV.indexOf("monitor"));
  await s.clickReady(By.css('[role="tab"][data-tab-id="diagnostics"]'), "the Diagnostics tab");
  await s.wd.wait(until.elementLocated(By.css(".vl-diagnostics-page")), 30000, "no Diagnostics page");
  // Monitor opened on Connections first, whose subscription the stopped engine refuses: its notice
  // is let go, so that its toast covers none of the page's controls.
  let refused;
  await s.wd.wait(
    async () => {
      const active = JSON.parse(await s.invoke("notification_snapshot")).ok?.active ?? [];
      refused = active.find((n) => n.source === "connections-stream");
      return refused !== undefined;
    },
    30000,
    "the Connections view did not report the stopped engine",
  );
  assert.ok("ok" in JSON.parse(await s.invoke("notification_dismiss", { id: refused.id })));
}
const rowState = async (id) => (await s.wd.findElement(By.id(`vl-check-${id}`))).getAttribute("data-state");
const rowText = async (id) => (await s.wd.findElement(By.id(`vl-check-${id}`))).getText();

test("a diagnosis run shows each check as the native side answers it", async () => {
  await openDiagnostics();
  const run = await s.wd.wait(until.elementLocated(By.id("vl-diag-run")), 30000, "no run button");
  await s.wd.wait(until.elementIsEnabled(run), 30000, "the run button waits for the event subscriptions");
  await s.clickReady(By.id("vl-diag-run"), "the run button", { onCovered: pageHelpers(s).clearToasts });
  await s.wd.wait(until.elementLocated(By.id("vl-check-dns_direct")), 30000, "no DNS row");
  await s.wd.wait(async () => (await rowState("dns_direct")) !== "pending", 60000, "the run did not finish");
  assert.equal(await rowState("core_running"), "failed");
  for (const id of ["controller", "listener", "proxied_traffic"]) assert.equal(await rowState(id), "skipped", id);
  assert.equal(await rowState("config_renders"), "failed", "no profile to render yet");
  assert.equal(await rowState("sysproxy"), "failed", "the system proxy is off");
  assert.equal(await rowState("dns_direct"), "passed");
  assert.match(await rowText("dns_direct"), /(Resolved \(|解析正常（)127\.0\.0\.1/);
  // A fix is offered for the stopped core, and each failed row links its guide chapter.
  assert.ok((await s.wd.findElements(By.css("#vl-check-core_running .vl-diag-fix"))).length === 1);
  assert.ok((await s.wd.findElements(By.css("#vl-check-sysproxy .vl-diag-guide"))).length === 1);
  await s.screenshot("diagnosis-run");
});

test("the DNS probe panel checks a name on both paths", async () => {
  const { clearToasts } = pageHelpers(s);
  await s.clickReady(By.css(".vl-dnsprobe-check-toggle"), "the DNS probe's toggle", { onCovered: clearToasts });
  const field = await s.wd.wait(until.elementLocated(By.id("vl-dnsprobe-domain")), 30000, "no domain field");
  await s.wd.wait(until.elementIsVisible(field), 30000, "the domain field is not shown");
  await field.sendKeys("localhost");
  await s.clickReady(By.id("vl-dnsprobe-run"), "the DNS probe's run button", { onCovered: clearToasts });
  const verdict = await s.wd.wait(until.elementLocated(By.css(".vl-dnsprobe-verdict")), 60000, "no verdict");
  // No engine runs: the engine path is not observed, the system resolver answers from the hosts file.
  assert.equal(await verdict.getAttribute("data-state"), "warn");
  const pills = await s.wd.findElements(By.css(".vl-dnsprobe-pill"));
  assert.equal(pills.length, 2);
  assert.equal(await pills[0].getAttribute("data-state"), "ok");
  assert.equal(await pills[1].getAttribute("data-state"), "na");
  assert.match(await (await s.wd.findElement(By.css(".vl-dnsprobe-result"))).getText(), /127\.0\.0\.1/);
  await s.screenshot("dns-probe");
});

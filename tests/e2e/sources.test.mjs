// The configuration sources in the real window: pasted share links show their node count in the
// compatibility card and become a profile; a subscription URL on a loopback server of the test is
// imported with its usage figures; a profile is renamed, given an update interval and deleted; and
// the same view reads in Chinese. Screenshots: sources-import.png, sources-card.png,
// sources-card-zh.png.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { after, before, test } from "node:test";
import { By, Key, until } from "selenium-webdriver";
import { Session, LAUNCH_WAIT_MS, pageHelpers } from "./harness.mjs";

const CLASH = `proxies:
  - {name: HK 01, type: ss, server: h1.example, port: 8388, cipher: aes-128-gcm, password: p}
  - {name: JP 01, type: ss, server: h2.example, port: 8388, cipher: aes-128-gcm, password: p}
`;
const LINKS = ["trojan://pw@a.example:443#A", "trojan://pw@b.example:443#B", "trojan://pw@c.example:443#C"].join("\n");

let s;
let server;
let subscriptionUrl;
before(async () => {
  server = createServer((req, res) => {
    res.writeHead(200, {
      "content-type": "text/yaml",
      "subscription-userinfo": "upload=1048576; download=2097152; total=10485760",
    });
    res.end(CLASH);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  subscriptionUrl = `http://127.0.0.1:${server.address().port}/subs/office.yaml?token=secret`;
  s = await Session.start({ name: "sources" });
  await s.wd.wait(until.elementLocated(By.css(".vl-page-content")), LAUNCH_WAIT_MS);
  await s.wd.wait(async () => (await s.wd.findElements(By.id("vl-boot"))).length === 0, LAUNCH_WAIT_MS, "boot skeleton stays");
});
after(async () => {
  if (s?.wd) await s.screenshot("final").catch(() => {});
  await s?.stop();
  server?.close();
});

const text = (css) => s.wd.executeScript(`return document.querySelector(arguments[0])?.textContent ?? null`, css);
const waitText = (css, predicate, label) =>
  s.wd.wait(async () => {
    const t = await text(css);
    return t !== null && predicate(t);
  }, 30000, label);
const profiles = async () => {
  const reply = JSON.parse(await s.invoke("list_profiles"));
  assert.ok(reply.ok, JSON.stringify(reply));
  return reply.ok;
};
const language = (tag) => s.wd.executeScript(`window.__velmoranEmit("ui://lang", JSON.stringify(arguments[0]))`, tag);

// Toasts of the page's own reports (the engine version cannot be read while no engine binary is
// known) may cover the bar's buttons: they are dismissed as the user would.
async function clearToasts() {
  const snapshot = JSON.parse(await s.invoke("notification_snapshot")).ok;
  for (const n of snapshot.active) await s.invoke("notification_dismiss", { id: n.id });
  // Counted by the page: a toast that leaves while the driver makes handles for the found elements
  // fails the search with a stale element.
  await s.wd.wait(
    async () => (await s.wd.executeScript(`return document.querySelectorAll(".vl-notification-close").length`)) === 0,
    30000,
    "toasts stay",
  );
}

// Clicks a control once it can take the click, the toasts let go whenever one covers it.
const click = (locator, label) => s.clickReady(locator, label, { onCovered: clearToasts });

async function openImportDialog() {
  await clearToasts();
  await click(By.id("vl-import-profile"), "the import button");
  await s.wd.wait(until.elementLocated(By.id("profile-url")), 30000, "no import dialog");
}

// Sets the text of a text box with the input event that the page listens to (the driver's typed
// keys do not reach the page's handlers in this web view).
const typeInto = (box, value) => pageHelpers(s).typeInto(box, value);

// Pastes into the import box as the user would, once, and waits for the compatibility card's verdict.
async function paste(value, expected) {
  const box = await s.wd.findElement(By.id("profile-url"));
  await box.clear();
  await typeInto(box, value);
  await s.wd.wait(
    async () => (await text(".vl-import-compatibility > p"))?.includes(expected) === true,
    30000,
    `compatibility card: ${expected}`,
  );
}

async function importAndWaitClosed() {
  await click(By.xpath("//div[contains(@class,'vl-modal')]//button[@data-variant='primary']"), "the import button");
  await s.wd.wait(async () => (await s.wd.findElements(By.id("profile-url"))).length === 0, 30000, "dialog stays open");
}

test("pasted share links show their node count and become the active profile", async () => {
  await language("en");
  await s.clickNav(3, { onCovered: clearToasts });
  await waitText(".vl-empty h2", (t) => t.startsWith("No profiles yet"), "empty state");
  await openImportDialog();
  await paste(LINKS, "3 nodes");
  await s.screenshot("import");
  await importAndWaitClosed();
  await waitText(".vl-profile-card h2", (t) => t === "Shared nodes", "card of the new profile");
  const list = await profiles();
  assert.equal(list.length, 1);
  assert.equal(list[0].kind, "local");
  const active = JSON.parse(await s.invoke("active_profile_id")).ok;
  assert.equal(active, list[0].id);
  assert.match(await text(".vl-profile-card"), /Active/);
});

test("a subscription URL is fetched from the loopback server with its usage figures", async () => {
  await openImportDialog();
  await paste(`  ${subscriptionUrl}  `, "does not fetch the URL");
  await importAndWaitClosed();
  const items = By.css(".vl-profile-list-item");
  assert.equal((await s.wd.findElements(items)).length, 2);
  await click(async () => (await s.wd.findElements(items))[1], "the second profile");
  await waitText(".vl-profile-card h2", (t) => t === "office.yaml", "card of the subscription");
  const card = await text(".vl-profile-card");
  assert.match(card, /Used 3\.0 MB \/ 10\.0 MB/);
  assert.match(card, /30%/);
  assert.ok(card.includes(subscriptionUrl), card);
  await s.screenshot("card");
});

test("the card renames, sets the update interval and deletes", async () => {
  // Rename.
  await click(By.css(".vl-profile-title-row .vl-icon-action"), "the rename button");
  const input = await s.wd.wait(until.elementLocated(By.css(".vl-profile-title-row input")), 30000, "no name field");
  await typeInto(input, "Office nodes");
  await input.sendKeys(Key.ENTER);
  await waitText(".vl-profile-card h2", (t) => t === "Office nodes", "renamed card");
  assert.equal((await profiles())[1].name, "Office nodes");

  // Every 12 h.
  await click(By.css(".vl-profile-section .vl-select-trigger"), "the interval select");
  await click(By.xpath("//*[@role='option'][contains(., 'every 12 h')]"), "the every 12 h option");
  await s.wd.wait(async () => (await profiles())[1].update_interval_min === 720, 30000, "interval not stored");
  await waitText(".vl-profile-card", (t) => t.includes("Next automatic update"), "next update line");

  // Delete the subscription (not the active profile): the other stays, still active.
  await click(By.xpath("//section[@aria-label='Danger zone']//button"), "the delete button");
  await s.wd.wait(async () => (await profiles()).length === 1, 30000, "profile not removed");
  await waitText(".vl-profile-card h2", (t) => t === "Shared nodes", "the remaining card");
});

test("the sources read in Chinese", async () => {
  await language("zh");
  await waitText(".vl-config-hint", (t) => t === "管理订阅、本地配置与自动更新。", "Chinese hint");
  assert.equal(await text("#vl-import-profile"), "添加订阅");
  const card = await text(".vl-profile-card");
  for (const words of ["使用中", "本地", "更新于", "危险操作", "删除本地保存的配置副本"]) assert.ok(card.includes(words), `${words} in ${card}`);
  await openImportDialog();
  await paste("", "粘贴内容后，将按当前内核检查。");
  assert.equal(await text("label[for='profile-url']"), "订阅链接或分享内容");
  await s.wd.findElement(By.css(".vl-modal")).sendKeys(Key.ESCAPE);
  await s.wd.wait(async () => (await s.wd.findElements(By.id("profile-url"))).length === 0, 30000, "dialog stays open");
  await s.screenshot("card-zh");
  await language("en");
});

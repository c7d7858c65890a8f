// What a new user meets around the engine, in the real window. A first run from a fresh HOME whose
// only engine is the one VELMORAN_MIHOMO_BIN names (as `make run` gives it): the Overview's guide
// alone leads from the import to a running engine. Then, on a second HOME with mihomo in the data
// directory: the Overview's terminal proxy command reaches the clipboard of the test's own display;
// the import card refuses what the import refuses; the Settings engine row offers the download of
// the missing sing-box, which this build refuses with its reason, and once sing-box is there, checks
// the configuration and activates it after asking, since the engine runs. Screenshots:
// engine-row-first-run.png, engine-row-refused.png, engine-row-confirm.png. No engine outlives a run.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, copyFileSync, mkdirSync } from "node:fs";
import { createServer as createHttpServer } from "node:http";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { By, until } from "selenium-webdriver";
import {
  LAUNCH_WAIT_MS,
  Session,
  coreDescriptor,
  dataDirOf,
  directProfile,
  freePort,
  installStandinEngine,
  pageHelpers,
  processAlive as alive,
  stopCheckingEngine,
  writeNetworkServices,
  writeStore,
} from "./harness.mjs";

const standin = process.env.VELMORAN_E2E_STANDIN_ENGINE;

describe("a first run whose engine comes from the environment", () => {
  let s;
  let subscriptions;
  let subscriptionUrl;
  let mixedPort;

  before(async () => {
    assert.ok(standin, "VELMORAN_E2E_STANDIN_ENGINE is not set (the CTest registration sets it)");
    mixedPort = await freePort();
    subscriptions = createHttpServer((req, res) => {
      res.writeHead(200, { "content-type": "text/yaml" });
      res.end(directProfile(mixedPort));
    });
    await new Promise((resolve) => subscriptions.listen(0, "127.0.0.1", resolve));
    subscriptionUrl = `http://127.0.0.1:${subscriptions.address().port}/first.yaml`;
    s = await Session.start({
      name: "engine-row-first-run",
      // The stand-in named as mihomo outside the data directory: nothing in binaries/.
      prepareHome: (home) => {
        mkdirSync(join(home, "engine"), { recursive: true });
        copyFileSync(standin, join(home, "engine", "mihomo"));
        chmodSync(join(home, "engine", "mihomo"), 0o755);
        writeNetworkServices(home, { services: [{ name: "Wi-Fi", enabled: true, hardware_port: "Wi-Fi", device: "en0" }] });
      },
      envFromHome: (home) => ({ VELMORAN_MIHOMO_BIN: join(home, "engine", "mihomo") }),
    });
    await s.wd.wait(until.elementLocated(By.css(".vl-home-page")), LAUNCH_WAIT_MS);
    await s.bootDone();
  });

  after(async () => {
    await stopCheckingEngine(s);
    subscriptions?.close();
  });

  test("the guide leads from the import to a running engine", async () => {
    const h = pageHelpers(s);
    await h.clickWhenEnabled(h.buttonNamed("Import profile"), "the import step's button");
    await s.wd.wait(until.elementLocated(By.id("profile-url")), 20000, "import dialog");
    await h.typeInto(await s.wd.findElement(By.id("profile-url")), subscriptionUrl);
    const importButton = await s.wd.findElement(By.xpath("//div[contains(@class,'vl-modal')]//button[@data-variant='primary']"));
    await s.wd.wait(async () => await importButton.isEnabled(), 30000, "import button stays off");
    await importButton.click();
    await s.wd.wait(async () => (await s.wd.findElements(By.id("profile-url"))).length === 0, 30000, "dialog stays open");
    await (await s.wd.findElements(By.css(".vl-primary-nav > button")))[0].click();
    // The engine the environment names is installed: the guide offers the start, not a download.
    await s.wd.wait(until.elementLocated(h.buttonNamed("Start core")), 30000, "no start step after the import");
    assert.equal((await s.wd.findElements(h.buttonNamed("Download core"))).length, 0);
    assert.equal(JSON.parse(await s.invoke("get_engine_config")).ok.core_installed, true);
    await h.clickWhenEnabled(h.buttonNamed("Start core"), "the start step's button");
    await h.waitText(".vl-rate-state", (t) => t.trim() === "mihomo", "the rate card never shows the running engine", 60000);
    assert.equal(JSON.parse(await s.invoke("core_status")).ok.state, "Running");
    assert.ok(alive(coreDescriptor(s.dataDir()).pid));
    await s.screenshot("first-run");
  });
});

describe("the engine row, the clipboard and the import card", () => {
  let s;
  let mixedPort;

  before(async () => {
    mixedPort = await freePort();
    s = await Session.start({
      name: "engine-row",
      prepareHome: (home) => {
        installStandinEngine(dataDirOf(home), standin);
        writeStore(home, { profiles: [{ id: "p1", name: "Direct", content: directProfile(mixedPort) }], mixedPort });
        writeNetworkServices(home, { services: [{ name: "Wi-Fi", enabled: true, hardware_port: "Wi-Fi", device: "en0" }] });
      },
    });
    await s.wd.wait(until.elementLocated(By.css(".vl-home-page")), LAUNCH_WAIT_MS);
    await s.bootDone();
  });

  after(async () => stopCheckingEngine(s));

  test("copy terminal proxy reaches the display's clipboard", async () => {
    const h = pageHelpers(s);
    await h.clickWhenEnabled(By.css(".vl-terminal-copy-btn"), "the terminal proxy button");
    await h.waitText(".vl-terminal-copy-btn", (t) => t.includes("Command copied"), "no copied mark");
    const expected = `export https_proxy=http://127.0.0.1:${mixedPort} http_proxy=http://127.0.0.1:${mixedPort} all_proxy=socks5://127.0.0.1:${mixedPort}`;
    const clipboard = execFileSync("xclip", ["-o", "-selection", "clipboard"], {
      env: { PATH: process.env.PATH, DISPLAY: s.display },
      encoding: "utf8",
      timeout: 10000,
    });
    assert.equal(clipboard, expected);
  });

  test("the import card refuses what the import refuses", async () => {
    const h = pageHelpers(s);
    // Custom DNS that the final rule's target cannot carry.
    const dns = { mode: "custom", proxy_nameservers: ["https://1.1.1.1/dns-query"], direct_nameservers: ["223.5.5.5"], bootstrap_nameservers: [] };
    assert.equal(JSON.parse(await s.invoke("set_dns_settings", { settings: dns })).ok, null);
    const refused = `proxies:\n  - {name: a, type: ss, server: 127.0.0.1, port: 9, cipher: aes-128-gcm, password: p}\nrules:\n  - 'MATCH,Video & Music'\n`;
    await h.goto({ page: "profiles", control: "vl-import-profile" });
    await s.wd.wait(until.elementLocated(By.id("profile-url")), 20000, "import dialog");
    await h.typeInto(await s.wd.findElement(By.id("profile-url")), refused);
    await h.waitText(".vl-import-refusal", (t) => t.includes("incompatible with current mihomo settings"), "the card never refused");
    const importButton = await s.wd.findElement(By.xpath("//div[contains(@class,'vl-modal')]//button[@data-variant='primary']"));
    assert.equal(await importButton.isEnabled(), false);
    const direct = JSON.parse(await s.invoke("import_profile_content", { name: "x", content: refused }));
    assert.match(direct.err ?? String(direct), /incompatible with current mihomo settings/);
    await s.wd.findElement(By.css("body")).sendKeys("\uE00C"); // Escape closes the dialog
    assert.equal(JSON.parse(await s.invoke("set_dns_settings", { settings: { mode: "inherit", proxy_nameservers: [], direct_nameservers: [], bootstrap_nameservers: [] } })).ok, null);
  });

  test("the engine row: download refused with its reason, then a checked activation the user confirms", async () => {
    const h = pageHelpers(s);
    assert.equal(JSON.parse(await s.invoke("core_start")).ok, null);
    await h.goto({ page: "settings", settingSection: "network", control: "vl-engine-setting" });
    const pick = async (label) => {
      await h.clickWhenEnabled(By.xpath("//*[@id='vl-engine-setting']//*[@role='combobox']"), "the engine select");
      await h.clickWhenEnabled(By.xpath(`//*[@role='option'][normalize-space(.)='${label}']`), `the ${label} option`);
    };
    await pick("sing-box");
    await h.waitText("#vl-core-download", (t) => t.includes("Core sing-box not installed — click Download"), "no download row");
    await h.clickWhenEnabled(By.css("#vl-core-download button"), "the download button");
    let failure;
    await s.wd.wait(async () => {
      const snapshot = JSON.parse(await s.invoke("notification_snapshot")).ok;
      failure = [...snapshot.active, ...snapshot.history].find((n) => n.code === "core.installFailed");
      return failure !== undefined;
    }, 60000, "the refused download published no notice");
    assert.match(failure.details, /^Refusing download: asset sing-box-1\.14\.2-linux-amd64\.tar\.gz has no pinned SHA-256$/);
    assert.equal(JSON.parse(await s.invoke("get_engine_config")).ok.engine, "mihomo");
    await s.screenshot("refused");

    // The user puts sing-box in place; the row checks the configuration and offers the switch.
    const binaries = join(s.dataDir(), "binaries");
    copyFileSync(standin, join(binaries, "sing-box"));
    chmodSync(join(binaries, "sing-box"), 0o755);
    await pick("mihomo (Clash Meta)");
    await pick("sing-box");
    await s.wd.wait(until.elementLocated(By.xpath("//*[normalize-space(.)='Ready — click to activate sing-box']")), 30000, "no ready row");
    await h.clickWhenEnabled(h.buttonNamed("Enable"), "the activation button");
    const dialog = await s.wd.wait(until.elementLocated(By.css("[role=dialog]")), 15000, "no confirmation");
    assert.match(await dialog.getText(), /Applying restarts the running core/);
    await s.wd.wait(until.elementLocated(By.xpath("//*[normalize-space(.)='Restart the running core to switch to sing-box?']")), 15000, "no confirmation title");
    await s.screenshot("confirm");
    await (await dialog.findElement(By.xpath(".//button[normalize-space(.)='Enable']"))).click();
    await s.wd.wait(async () => JSON.parse(await s.invoke("get_engine_config")).ok.engine === "singbox", 60000, "sing-box never became the engine");
    await s.wd.wait(async () => JSON.parse(await s.invoke("core_status")).ok.state === "Running", 60000, "sing-box never ran");
  });
});

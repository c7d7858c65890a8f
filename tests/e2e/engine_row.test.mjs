// What a new user meets around the engine, in the real window. A first run from a fresh HOME with
// the engines that `make run` names (VELMORAN_MIHOMO_BIN and VELMORAN_SINGBOX_BIN, the build's links
// to the stand-in engine; nothing in binaries/): the Overview's guide alone leads from the import to
// a running mihomo; Settings switches the engine to sing-box, which runs, and back to mihomo; the
// Overview's TUN switch turns TUN on (the engine runs from the TUN copy of the file behind the link)
// and off, with one engine restart each way and the selector's choice kept. Then, on a second HOME
// with mihomo in the data directory: the Overview's terminal proxy command reaches the clipboard of
// the test's own display; the import card refuses what the import refuses; the Settings engine row
// offers the download of a missing sing-box, and once sing-box is there, checks the configuration
// and activates it after asking, since the engine runs. Last, with an engine of the user's own (not
// one Velmoran downloaded and verified): the TUN switch is refused in plain words with the download
// as the way on, and the engine runs on untouched. Screenshots: engine-row-first-run-*.png,
// engine-row-missing.png, engine-row-confirm.png, engine-row-own-core-tun-refused.png. No engine
// outlives a run.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { appendFileSync, chmodSync, copyFileSync, mkdirSync } from "node:fs";
import { createServer as createHttpServer } from "node:http";
import { dirname, join } from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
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
// The administrator script gives the TUN copy to root and sets its capabilities.
const needsRoot = process.getuid?.() !== 0 && "the TUN copy's administrator script needs root here";

// The confirmation dialog's own Enable button (the engine row has one of that name too).
const CONFIRM_ENABLE = By.xpath("//*[@role='dialog']//button[normalize-space(.)='Enable']");

// A profile with a selector: its choice must survive the engine switches and TUN.
function selectorProfile(mixedPort) {
  return [
    `mixed-port: ${mixedPort}`,
    "mode: rule",
    "proxies:",
    "  - {name: alpha, type: ss, server: 127.0.0.1, port: 9, cipher: aes-128-gcm, password: p}",
    "  - {name: beta, type: ss, server: 127.0.0.1, port: 9, cipher: aes-128-gcm, password: p}",
    "proxy-groups:",
    "  - {name: Proxy, type: select, proxies: [alpha, beta, DIRECT]}",
    "rules:",
    "  - MATCH,DIRECT",
    "",
  ].join("\n");
}

describe("a first run as make run gives it: both engines and TUN", () => {
  let s;
  let h;
  let subscriptions;
  let subscriptionUrl;
  let mixedPort;
  const engines = new Set();
  const reply = async (cmd, args) => JSON.parse(await s.invoke(cmd, args));
  const engineNow = () => {
    const d = coreDescriptor(s.dataDir());
    if (d?.pid) engines.add(d.pid);
    return d;
  };
  const running = async (what) => {
    await s.wd.wait(async () => (await reply("core_status")).ok.state === "Running", 60000, `${what} never ran`);
    return engineNow();
  };
  const chosen = async () => {
    const groups = (await reply("proxies_snapshot")).ok;
    const list = Array.isArray(groups) ? groups : (groups.groups ?? []);
    return list.find((g) => g.name === "Proxy")?.now;
  };

  before(async () => {
    assert.ok(standin, "VELMORAN_E2E_STANDIN_ENGINE is not set (the CTest registration sets it)");
    mixedPort = await freePort();
    subscriptions = createHttpServer((req, res) => {
      res.writeHead(200, { "content-type": "text/yaml" });
      res.end(selectorProfile(mixedPort));
    });
    await new Promise((resolve) => subscriptions.listen(0, "127.0.0.1", resolve));
    subscriptionUrl = `http://127.0.0.1:${subscriptions.address().port}/first.yaml`;
    s = await Session.start({
      name: "engine-row-first-run",
      prepareHome: (home) => {
        writeNetworkServices(home, { services: [{ name: "Wi-Fi", enabled: true, hardware_port: "Wi-Fi", device: "en0" }] });
      },
      // As scripts/run.sh names them: the build's links, one per engine name.
      env: {
        VELMORAN_MIHOMO_BIN: join(dirname(standin), "mihomo"),
        VELMORAN_SINGBOX_BIN: join(dirname(standin), "sing-box"),
      },
    });
    h = pageHelpers(s);
    await s.wd.wait(until.elementLocated(By.css(".vl-home-page")), LAUNCH_WAIT_MS);
    await s.bootDone();
  });

  after(async () => {
    if (s?.wd) engineNow();
    await stopCheckingEngine(s);
    subscriptions?.close();
    const left = [...engines].filter(alive);
    for (const pid of left) process.kill(pid, "SIGKILL");
    assert.deepEqual(left, [], "an engine outlived the application");
  });

  test("the guide leads from the import to a running engine", async () => {
    await h.clickWhenEnabled(h.buttonNamed("Import profile"), "the import step's button");
    await s.wd.wait(until.elementLocated(By.id("profile-url")), 30000, "import dialog");
    await h.typeInto(await s.wd.findElement(By.id("profile-url")), subscriptionUrl);
    await h.clickWhenEnabled(By.xpath("//div[contains(@class,'vl-modal')]//button[@data-variant='primary']"), "the import button");
    await s.wd.wait(async () => (await s.wd.findElements(By.id("profile-url"))).length === 0, 30000, "dialog stays open");
    await s.clickNav(0, { onCovered: h.clearToasts });
    // The engine the environment names is installed: the guide offers the start, not a download.
    await s.wd.wait(until.elementLocated(h.buttonNamed("Start core")), 30000, "no start step after the import");
    assert.equal((await s.wd.findElements(h.buttonNamed("Download core"))).length, 0);
    assert.equal((await reply("get_engine_config")).ok.core_installed, true);
    await h.clickWhenEnabled(h.buttonNamed("Start core"), "the start step's button");
    await h.waitText(".vl-rate-state", (t) => t.trim() === "mihomo", "the rate card never shows the running engine", 60000);
    const d = await running("mihomo");
    assert.ok(alive(d.pid));
    assert.equal(d.binary_path, join(dirname(standin), "mihomo"));
    // The user's choice in the selector, which the switches below must keep.
    assert.equal((await reply("select_proxy", { group: "Proxy", name: "beta" })).ok?.now, "beta");
    assert.equal(await chosen(), "beta");
    await s.screenshot("guide");
  });

  const switchEngine = async (label, value, shown) => {
    await h.goto({ page: "settings", settingSection: "network", control: "vl-engine-setting" });
    await h.clickWhenEnabled(By.xpath("//*[@id='vl-engine-setting']//*[@role='combobox']"), "the engine select");
    await h.clickWhenEnabled(By.xpath(`//*[@role='option'][normalize-space(.)='${label}']`), `the ${label} option`);
    // Installed (the environment names it): no download, the configuration is checked and offered.
    await s.wd.wait(until.elementLocated(By.xpath(`//*[normalize-space(.)='Ready — click to activate ${shown}']`)), 30000, "no ready row");
    assert.equal((await s.wd.findElements(By.id("vl-core-download"))).length, 0);
    await h.clickWhenEnabled(h.buttonNamed("Enable"), "the activation button");
    await s.wd.wait(until.elementLocated(By.css("[role=dialog]")), 30000, "no confirmation");
    await h.clickWhenEnabled(CONFIRM_ENABLE, "the confirmation's Enable button");
    await s.wd.wait(async () => (await reply("get_engine_config")).ok.engine === value, 60000, `${shown} never became the engine`);
    const before = engineNow()?.pid;
    const d = await running(shown);
    assert.notEqual(d.pid, undefined);
    assert.ok(alive(d.pid), `${shown} is not alive`);
    assert.equal(d.binary_path, join(dirname(standin), shown));
    await h.goto({ page: "home" });
    await h.waitText(".vl-rate-state", (t) => t.trim() === shown, `the rate card never shows ${shown}`, 60000);
    return before;
  };

  test("Settings switches the engine to sing-box, which runs, and back to mihomo", async () => {
    await switchEngine("sing-box", "singbox", "sing-box");
    await s.screenshot("sing-box");
    await switchEngine("mihomo (Clash Meta)", "mihomo", "mihomo");
    assert.equal(await chosen(), "beta", "the selector's choice was lost across the engine switches");
  });

  test("the Overview's TUN switch turns TUN on from the copy of the linked engine, and off", { skip: needsRoot }, async () => {
    const before = engineNow().pid;
    await h.clickWhenEnabled(By.id("vl-setup-tun"), "the TUN switch");
    await s.wd.wait(async () => (await reply("tun_status")).ok.enabled === true, 60000, "TUN never went on");
    // The setting is stored before the engine is restarted from the copy: wait for the engine that
    // runs to be the copy, not only for a running engine (the one before TUN still runs a moment).
    const tunCopy = /\/tun-binaries\/[^/]+\/mihomo$/;
    await s.wd.wait(
      async () => (await reply("core_status")).ok.state === "Running" && tunCopy.test(engineNow()?.binary_path ?? ""),
      60000,
      "the TUN engine never ran",
    );
    const on = engineNow();
    assert.match(on.binary_path, tunCopy);
    assert.notEqual(on.pid, before);
    assert.equal(alive(before), false, "the engine before TUN still runs");
    await h.waitText(".vl-home-headline", (t) => t.includes("TUN"), "the headline never says TUN");
    assert.equal(await chosen(), "beta", "the selector's choice was lost when TUN went on");
    assert.equal(await s.wd.executeScript(`return document.querySelector(".vl-tun-refusal")`), null);
    await s.screenshot("tun-on");

    await h.clickWhenEnabled(By.id("vl-setup-tun"), "the TUN switch");
    await s.wd.wait(async () => (await reply("tun_status")).ok.enabled === false, 60000, "TUN never went off");
    const off = await running("the engine after TUN");
    assert.equal(off.pid, on.pid, "TUN went off in place (no restart)");
    assert.equal(await chosen(), "beta");
    await sleep(200);
    await s.screenshot("tun-off");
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
    await s.wd.wait(until.elementLocated(By.id("profile-url")), 30000, "import dialog");
    await h.typeInto(await s.wd.findElement(By.id("profile-url")), refused);
    await h.waitText(".vl-import-refusal", (t) => t.includes("incompatible with current mihomo settings"), "the card never refused");
    const importButton = await s.wd.findElement(By.xpath("//div[contains(@class,'vl-modal')]//button[@data-variant='primary']"));
    assert.equal(await importButton.isEnabled(), false);
    const direct = JSON.parse(await s.invoke("import_profile_content", { name: "x", content: refused }));
    assert.match(direct.err ?? String(direct), /incompatible with current mihomo settings/);
    await s.wd.findElement(By.css("body")).sendKeys("\uE00C"); // Escape closes the dialog
    assert.equal(JSON.parse(await s.invoke("set_dns_settings", { settings: { mode: "inherit", proxy_nameservers: [], direct_nameservers: [], bootstrap_nameservers: [] } })).ok, null);
  });

  test("the engine row: a missing engine offers its download, then a checked activation the user confirms", async () => {
    const h = pageHelpers(s);
    assert.equal(JSON.parse(await s.invoke("core_start")).ok, null);
    await h.goto({ page: "settings", settingSection: "network", control: "vl-engine-setting" });
    const pick = async (label) => {
      await h.clickWhenEnabled(By.xpath("//*[@id='vl-engine-setting']//*[@role='combobox']"), "the engine select");
      await h.clickWhenEnabled(By.xpath(`//*[@role='option'][normalize-space(.)='${label}']`), `the ${label} option`);
    };
    await pick("sing-box");
    // (The download itself reaches the engine's release sources, which no test does; the unit tests
    // download from loopback sources.)
    await h.waitText("#vl-core-download", (t) => t.includes("Core sing-box not installed — click Download"), "no download row");
    assert.ok(await s.wd.findElement(By.xpath("//*[@id='vl-core-download']//button[normalize-space(.)='Download core']")));
    assert.equal(JSON.parse(await s.invoke("get_engine_config")).ok.engine, "mihomo");
    await s.screenshot("missing");

    // The user puts sing-box in place; the row checks the configuration and offers the switch.
    const binaries = join(s.dataDir(), "binaries");
    copyFileSync(standin, join(binaries, "sing-box"));
    chmodSync(join(binaries, "sing-box"), 0o755);
    await pick("mihomo (Clash Meta)");
    await pick("sing-box");
    await s.wd.wait(until.elementLocated(By.xpath("//*[normalize-space(.)='Ready — click to activate sing-box']")), 30000, "no ready row");
    await h.clickWhenEnabled(h.buttonNamed("Enable"), "the activation button");
    const dialog = await s.wd.wait(until.elementLocated(By.css("[role=dialog]")), 30000, "no confirmation");
    assert.match(await dialog.getText(), /Applying restarts the running core/);
    await s.wd.wait(until.elementLocated(By.xpath("//*[normalize-space(.)='Restart the running core to switch to sing-box?']")), 30000, "no confirmation title");
    await s.screenshot("confirm");
    await h.clickWhenEnabled(CONFIRM_ENABLE, "the confirmation's Enable button");
    await s.wd.wait(async () => JSON.parse(await s.invoke("get_engine_config")).ok.engine === "singbox", 60000, "sing-box never became the engine");
    await s.wd.wait(async () => JSON.parse(await s.invoke("core_status")).ok.state === "Running", 60000, "sing-box never ran");
  });
});

describe("an engine of the user's own", () => {
  let s;

  before(async () => {
    const mixedPort = await freePort();
    s = await Session.start({
      name: "engine-row-own-core",
      prepareHome: (home) => {
        // The stand-in with a byte of its own: it runs, but it is no release Velmoran knows.
        mkdirSync(join(home, "bin"), { recursive: true });
        copyFileSync(standin, join(home, "bin", "mihomo"));
        appendFileSync(join(home, "bin", "mihomo"), "\n");
        chmodSync(join(home, "bin", "mihomo"), 0o755);
        writeStore(home, { profiles: [{ id: "p1", name: "Direct", content: directProfile(mixedPort) }], mixedPort });
        writeNetworkServices(home, { services: [{ name: "Wi-Fi", enabled: true, hardware_port: "Wi-Fi", device: "en0" }] });
      },
      envFromHome: (home) => ({ VELMORAN_MIHOMO_BIN: join(home, "bin", "mihomo") }),
    });
    await s.wd.wait(until.elementLocated(By.css(".vl-home-page")), LAUNCH_WAIT_MS);
    await s.bootDone();
  });

  after(async () => stopCheckingEngine(s));

  test("TUN is refused in plain words, with the download as the way on, and the engine runs on", async () => {
    const h = pageHelpers(s);
    assert.equal(JSON.parse(await s.invoke("core_start")).ok, null);
    const before = coreDescriptor(s.dataDir()).pid;
    await h.clickWhenEnabled(By.id("vl-setup-tun"), "the TUN switch");
    await h.waitText(".vl-tun-refusal", (t) => t.includes("TUN needs a core that Velmoran downloaded and verified"), "no refusal on the page", 60000);
    assert.ok(await s.wd.findElement(By.xpath("//*[contains(@class,'vl-tun-refusal')]//button[normalize-space(.)='Download core']")));
    const said = await h.text(".vl-tun-refusal");
    assert.doesNotMatch(said, /SHA-256|\/bin\/mihomo/);
    // The words of what failed stay in the switch's notice.
    const snapshot = JSON.parse(await s.invoke("notification_snapshot")).ok;
    const notice = [...snapshot.active, ...snapshot.history].find((n) => n.code === "tray.tun" && n.kind === "error");
    assert.match(notice?.details ?? "", /^TUN was not turned on; the core runs as before: TUN runs only a core that Velmoran downloaded and verified; mihomo at .*\/bin\/mihomo is not one/);
    // Nothing changed: the same engine runs, TUN is off.
    assert.equal(JSON.parse(await s.invoke("tun_status")).ok.enabled, false);
    assert.equal(JSON.parse(await s.invoke("core_status")).ok.state, "Running");
    assert.equal(coreDescriptor(s.dataDir()).pid, before);
    assert.ok(alive(before));
    await s.screenshot("tun-refused");
  });
});

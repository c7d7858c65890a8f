// The settings page's appearance rows in the real window: the theme select changes the page's
// colours (read from the window's own pixels), and the language select switches the UI, the native
// texts and the status menu (read over a message bus of the run's own, where its helper exports it)
// at once; the application menu keeps the language it was built in until the next start, which
// speaks the new language everywhere, menu bar included. Screenshots:
// settings-flow-window-dark.png, settings-flow-window-light.png, settings-flow-menu-en.png,
// settings-flow-restarted-menu-zh.png.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { By, until } from "selenium-webdriver";
import { StatusMenu, startBus } from "./bus.mjs";
import { Session, dataDirOf, processTree } from "./harness.mjs";

// The labels of the status menu that the helper of `session` exports, as the desktop's panel reads
// them; none while no helper has exported one yet.
function statusMenuLabels(session) {
  const menu = StatusMenu.find(bus.address, session);
  if (!menu) return null;
  const labels = [];
  const walk = (items) => items.forEach((i) => (labels.push(i.label), walk(i.items)));
  walk(menu.layout(0, -1).items);
  return labels;
}

async function statusMenuHas(session, label, what) {
  let labels = null;
  const end = Date.now() + 20000;
  while (Date.now() < end) {
    labels = statusMenuLabels(session);
    if (labels?.includes(label)) return;
    await sleep(200);
  }
  assert.fail(`${what}: ${JSON.stringify(labels)}`);
}
const QUIT = { en: "Quit (restore proxy)", zh: "退出（还原系统代理）" };

// A message bus of the run's own, the session bus of the application and its status-menu helper.
let bus;
let s;
before(async () => {
  bus = await startBus();
  s = await Session.start({ name: "settings-flow", env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
  await s.bootDone();
});
after(async () => {
  if (s?.wd) await s.screenshot("final").catch(() => {});
  await s?.stop();
  await bus?.stop();
});

const command = async (session, cmd, args = {}) => JSON.parse(await session.invoke(cmd, args));

// When a process started, in milliseconds of the wall clock (the kernel counts it in clock ticks
// since boot; the boot's wall-clock time comes from the uptime read beside the clock).
function startedAtMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const ticks = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[19]);
  const bootMs = Date.now() - Number(readFileSync("/proc/uptime", "utf8").split(" ")[0]) * 1000;
  return bootMs + (ticks * 1000) / Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }));
}

test("the status-menu helper starts once the window's first page has loaded, not beside its web process", async () => {
  let helper;
  const end = Date.now() + 20000;
  while (!helper && Date.now() < end) {
    helper = processTree(s.appPid).find((pid) => {
      try {
        return readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").includes("--velmoran-native-tray");
      } catch {
        return false;
      }
    });
    if (!helper) await sleep(200);
  }
  assert.ok(helper, "no status-menu helper");
  const loaded = await s.wd.executeScript(
    `const n = performance.getEntriesByType("navigation")[0]; return performance.timeOrigin + n.loadEventStart`,
  );
  // Both clocks are read to 10 ms.
  assert.ok(startedAtMs(helper) >= loaded - 50, `helper started ${Math.round(loaded - startedAtMs(helper))} ms before the page's load`);
});
// The store as saved, or null before its first save (a fresh HOME has none until a setting changes).
const stored = (session) => {
  try {
    return JSON.parse(readFileSync(join(session.dataDir(), "store.json"), "utf8"));
  } catch (e) {
    if (e.code === "ENOENT") return null;
    throw e;
  }
};
const navTexts = (session) =>
  session.wd.executeScript(`return [...document.querySelectorAll(".vl-primary-nav > button")].map((b) => b.textContent.trim())`);
const ENGLISH_NAV = ["Connect", "Nodes", "Monitor", "Configuration", "Settings"];
const CHINESE_NAV = ["连接", "节点", "监控", "配置", "设置"];
// A native refusal, built in the message language of the moment.
const NATIVE = {
  en: "Custom DNS requires at least one upstream (proxy or direct)",
  zh: "自定义 DNS 至少需要一个上游（代理业务或直连业务）",
};
const nativeText = async (session) => (await command(session, "set_dns_settings", { settings: { mode: "custom" } })).err;

async function openGeneralSettings(session) {
  await session.clickNav(4);
  await session.clickReady(By.css('[role="tab"][data-tab-id="general"]'), "the General tab");
  await session.wd.wait(until.elementLocated(By.css(".vl-settings-page.vl-settings-general")), 30000, "no General settings");
}

// Opens the select named `label` and picks the option reading `option`.
async function choose(session, label, option) {
  await session.clickReady(By.css(`.vl-select-trigger[aria-label="${label}"]`), `the select ${label}`);
  // The list opens over a short transition: the option takes clicks once it is shown and at rest.
  await session.clickReady(By.xpath(`//*[@role='option'][normalize-space(.)='${option}']`), `option ${option}`);
}

// A point of the window (frame and menu bar included) that shows the page's bare paper: a point of
// the web view with no text or image under it whose first painted background is the paper's, moved
// below the menu bar.
async function paperPoint(session, shot) {
  const found = await session.wd.executeScript(`
    const paper = document.querySelector(".vl-paper");
    const r = paper.getBoundingClientRect();
    const painted = (el) => {
      for (; el; el = el.parentElement) {
        const bg = getComputedStyle(el).backgroundColor;
        if (bg && bg !== "transparent" && !/rgba\\(.*, 0\\)$/.test(bg)) return el;
      }
      return null;
    };
    const bare = (el) => ![...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim()) &&
      !["IMG", "SVG", "svg", "path", "INPUT", "BUTTON"].includes(el.tagName);
    for (let y = r.bottom - 6; y > r.top + 6; y -= 9)
      for (let x = r.right - 6; x > r.left + 6; x -= 9) {
        const hit = document.elementFromPoint(x, y);
        if (hit && bare(hit) && painted(hit) === paper) return { x: Math.floor(x), y: Math.floor(y), inner: innerHeight };
      }
    return null;`);
  assert.ok(found, "no point shows the bare paper");
  return [found.x, found.y + (shot.height - found.inner)];
}

// The colours along the menu bar's text line, from its left end.
async function menuBarLine(session, suffix) {
  const points = [];
  for (let y = 4; y <= 20; y += 2) for (let x = 0; x < 320; x += 2) points.push([x, y]);
  const shot = await session.windowShot(suffix, points);
  return JSON.stringify(shot.at);
}

test("the theme select changes the page's colours", async () => {
  await openGeneralSettings(s);
  const point = await paperPoint(s, await s.windowShot("probe"));
  const shades = [];
  for (const [label, theme, dark] of [
    ["Dark", "dark", true],
    ["Light", "light", false],
  ]) {
    await choose(s, "Theme", label);
    await s.wd.wait(async () => stored(s)?.ui?.theme === theme, 30000, `theme ${theme} not stored`);
    await s.wd.wait(
      () => s.wd.executeScript(`return document.documentElement.classList.contains("dark") === arguments[0]`, dark),
      30000,
      `the page is not ${theme}`,
    );
    // The page settles its colours over a short transition: the pixel is read until it holds.
    const reads = (rgb) => rgb.every((c) => (dark ? c < 64 : c > 224));
    let shot;
    await s.wd
      .wait(
        async () => {
          shot = await s.windowShot(`window-${theme}`, [point]);
          return reads(shot.at[0]);
        },
        30000,
      )
      .catch(() => assert.fail(`the page's pixel at ${point} in ${theme}: ${shot.at[0]}`));
    shades.push(shot.at[0]);
  }
  assert.notDeepEqual(shades[0], shades[1]);
});

test("the language select switches the UI and the native texts; the next start speaks it, menu bar included", async () => {
  await openGeneralSettings(s);
  assert.deepEqual(await navTexts(s), ENGLISH_NAV);
  assert.equal(await nativeText(s), NATIVE.en);
  await statusMenuHas(s, QUIT.en, "the status menu is not English");
  const english = await menuBarLine(s, "menu-en");

  await choose(s, "语言 / Language", "简体中文");
  await s.wd.wait(async () => JSON.stringify(await navTexts(s)) === JSON.stringify(CHINESE_NAV), 30000, "the UI stays English");
  assert.equal(stored(s).ui.lang, "zh");
  assert.equal(await nativeText(s), NATIVE.zh);
  await statusMenuHas(s, QUIT.zh, "the status menu did not follow");
  // The application menu is built once at start: it keeps its labels until the next start.
  assert.equal(await menuBarLine(s, "menu-after-switch"), english, "the menu bar changed without a restart");

  // The application ends and starts again on the same store.
  const store = readFileSync(join(s.dataDir(), "store.json"));
  await s.screenshot("final");
  await s.stop();
  s = undefined;
  const again = await Session.start({
    name: "settings-flow-restarted",
    env: { DBUS_SESSION_BUS_ADDRESS: bus.address },
    prepareHome(home) {
      mkdirSync(dataDirOf(home), { recursive: true, mode: 0o700 });
      writeFileSync(join(dataDirOf(home), "store.json"), store, { mode: 0o600 });
    },
  });
  try {
    await again.bootDone();
    await again.wd.wait(async () => JSON.stringify(await navTexts(again)) === JSON.stringify(CHINESE_NAV), 30000, "the UI starts in English");
    assert.equal((await command(again, "get_ui_settings")).ok.lang, "zh");
    assert.equal(await nativeText(again), NATIVE.zh);
    await statusMenuHas(again, QUIT.zh, "the status menu of the new start is not Chinese");
    assert.notEqual(await menuBarLine(again, "menu-zh"), english, "the menu bar still reads as the English one");
    await again.screenshot("zh");
  } finally {
    await again.stop();
  }
});

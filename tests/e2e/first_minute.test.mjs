// The first minute of a new user in the real window, from a fresh HOME: no notice greets the user,
// the UI speaks the stored language (English by default) and switches with the language command,
// the word mark shows its glyph, every page frame reads as a page, the keyboard focus ring is never
// cut off, the bell names itself in the themed tooltip, and the first screen in light and dark
// through the theme command, window and menu bar included (screenshots first-minute-light.png,
// first-minute-dark.png and the whole windows first-minute-window-light.png and
// first-minute-window-dark.png among the artifacts). A second start with a dark system theme
// follows it in the page, the window and the menu bar.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { By, Key, until } from "selenium-webdriver";
import { ORIGIN, Session } from "./harness.mjs";

let s;
before(async () => {
  s = await Session.start({ name: "first-minute" });
  await s.wd.wait(until.elementLocated(By.css(".vl-page-content")), 30000);
  await s.bootDone();
});
after(async () => {
  if (s?.wd) await s.screenshot("final").catch(() => {});
  await s?.stop();
});

const snapshot = async () => {
  const reply = JSON.parse(await s.invoke("notification_snapshot"));
  assert.ok(reply.ok, JSON.stringify(reply));
  return reply.ok;
};

// A command from the page, as the UI's client sends it: the reply's value, or a failed assertion.
const command = async (cmd, args = {}) => {
  const reply = JSON.parse(await s.invoke(cmd, args));
  assert.ok("ok" in reply, `${cmd}: ${JSON.stringify(reply)}`);
  return reply.ok;
};

const navTexts = () =>
  s.wd.executeScript(`return [...document.querySelectorAll(".vl-primary-nav > button")].map((b) => b.textContent.trim())`);
const ENGLISH_NAV = ["Connect", "Nodes", "Monitor", "Configuration", "Settings"];
const CHINESE_NAV = ["连接", "节点", "监控", "配置", "设置"];

// The primary navigation's items in their order (the UI's language may be either).
const NAV = ["home", "proxies", "monitor", "profiles", "settings"];
const show = async (workspace) => {
  const buttons = await s.wd.findElements(By.css(".vl-primary-nav > button"));
  assert.equal(buttons.length, NAV.length);
  await s.clickNav(NAV.indexOf(workspace));
};

test("a fresh start greets the user with no notice", async () => {
  // The frame's start-up reads have all answered by now (they are asked at mount).
  await sleep(2000);
  const { active, history } = await snapshot();
  assert.deepEqual(
    history.map((n) => `${n.kind} ${n.source} ${n.code || n.details}`),
    [],
    "notices published at start",
  );
  assert.deepEqual(active, []);
  assert.equal((await s.wd.findElements(By.css(".vl-notification"))).length, 0);
});

test("the UI starts in the stored language, English by default, and follows the language command", async () => {
  assert.deepEqual(await command("get_ui_settings"), {
    theme: "system",
    lang: "en",
    lightweight_close: false,
    deep_link_import_confirm: true,
  });
  assert.deepEqual(await navTexts(), ENGLISH_NAV);

  const refused = JSON.parse(await s.invoke("set_lang", { lang: "en-US" }));
  assert.deepEqual(refused, { err: "invalid lang: en-US" });
  assert.equal(await command("set_lang", { lang: "zh" }), null);
  await s.wd.wait(async () => JSON.stringify(await navTexts()) === JSON.stringify(CHINESE_NAV), 30000, "no Chinese");
  const stored = JSON.parse(readFileSync(join(s.dataDir(), "store.json"), "utf8"));
  assert.equal(stored.ui.lang, "zh");
  assert.equal(await command("set_lang", { lang: "en" }), null);
  await s.wd.wait(async () => JSON.stringify(await navTexts()) === JSON.stringify(ENGLISH_NAV), 30000, "no English");
});

test("the start asks for what the frame needs and every answer is there", async () => {
  assert.deepEqual(await command("platform_capabilities"), { system_proxy: true, tun: true, app_update: true });
  const engine = await command("get_engine_config");
  assert.equal(engine.engine, "mihomo");
  assert.equal(engine.mixed_port, 7897);
  assert.equal(typeof engine.core_installed, "boolean");
  // The reporter's heartbeat reaches webview.log through diag_log.
  await s.wd.wait(
    () => {
      try {
        return /^\d+ \[heartbeat\] alive$/m.test(readFileSync(join(s.dataDir(), "webview.log"), "utf8"));
      } catch {
        return false;
      }
    },
    30000,
    "no heartbeat in webview.log",
  );
});

test("the word mark's glyph is the packaged image masking the brand colour", async () => {
  const glyph = await s.wd.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const el = document.querySelector(".vl-wordmark > .vl-logo-glyph");
    const style = getComputedStyle(el);
    const mask = style.webkitMaskImage || style.maskImage;
    const url = /url\\("?([^")]+)"?\\)/.exec(mask)?.[1] ?? null;
    const rect = el.getBoundingClientRect();
    const answer = { mask, url, width: rect.width, height: rect.height, background: style.backgroundColor };
    if (!url) return done(answer);
    fetch(url).then((r) => r.blob()).then(
      (b) => done({ ...answer, type: b.type, size: b.size }),
      (e) => done({ ...answer, error: String(e) }),
    );`);
  assert.match(glyph.url ?? "", /\/assets\/logo-glyph-[\w-]{8}\.png$/, JSON.stringify(glyph));
  assert.equal(glyph.type, "image/png", JSON.stringify(glyph));
  assert.ok(glyph.size > 0);
  assert.deepEqual([glyph.width, glyph.height], [20, 20]);
});

test("every page frame reads as a page: the kit's page heading", async () => {
  for (const [workspace, page] of [
    ["proxies", "proxies"],
    ["monitor", "connections"],
    ["profiles", "profiles"],
    ["settings", "settings"],
    ["home", "home"],
  ]) {
    await show(workspace);
    await s.wd.wait(
      async () => (await s.wd.executeScript(`return document.querySelector(".vl-page-content")?.className ?? ""`)).includes(`vl-view-${page}`),
      30000,
    );
    // The configuration page opens on its sources view, headed by the view's hint bar.
    const selector = page === "profiles" ? ".vl-page-content .vl-config-bar .vl-config-hint" : ".vl-page-content .vl-page-head h1";
    const head = await s.wd.executeScript(`return document.querySelector(arguments[0])?.textContent ?? ""`, selector);
    assert.ok(head.length > 0, `no page heading on ${page}`);
  }
});

// The ring of the focused element and every ancestor that clips it. The ring is the outline (its
// width beyond the offset) or, for text fields, the box shadow of the border.
const FOCUS_PROBE = `
  const el = document.activeElement;
  if (!el || el === document.body) return null;
  if (el.__probed) return { repeat: true };
  el.__probed = true;
  // A search field's bare input draws its ring on the field's frame.
  const ringed = el.matches(".vl-input-inner") ? el.closest(".vl-input-shell") ?? el : el;
  const style = getComputedStyle(ringed);
  const outline = style.outlineStyle !== "none" ? parseFloat(style.outlineWidth) : 0;
  const reach = outline > 0 ? outline + parseFloat(style.outlineOffset) : (style.boxShadow !== "none" ? 2 : 0);
  const r = ringed.getBoundingClientRect();
  const ring = { left: r.left - reach, top: r.top - reach, right: r.right + reach, bottom: r.bottom + reach };
  const clipped = [];
  for (let a = ringed.parentElement; a; a = a.parentElement) {
    const s = getComputedStyle(a);
    if (s.overflowX === "visible" && s.overflowY === "visible") continue;
    const b = a.getBoundingClientRect();
    const box = { left: b.left + a.clientLeft, top: b.top + a.clientTop };
    box.right = box.left + a.clientWidth;
    box.bottom = box.top + a.clientHeight;
    if (ring.left < box.left - 0.5 || ring.top < box.top - 0.5 || ring.right > box.right + 0.5 || ring.bottom > box.bottom + 0.5)
      clipped.push(a.className || a.tagName);
  }
  const kind = el.matches(".vl-wordmark") ? "wordmark" : el.closest(".vl-primary-nav") ? "nav"
    : el.getAttribute("role") === "tab" ? "tab" : el.matches(".vl-notification-trigger") ? "bell" : "other";
  return {
    kind,
    name: (el.getAttribute("aria-label") || el.textContent || el.tagName).trim().slice(0, 40),
    outline: outline > 0 ? style.outlineStyle + " " + style.outlineWidth + " " + style.outlineColor : null,
    shadow: style.boxShadow,
    accent: getComputedStyle(document.documentElement).getPropertyValue("--vl-accent").trim(),
    clipped,
  };`;

test("the keyboard focus ring is drawn on every element the keyboard reaches and never cut off", async () => {
  await s.wd.get(`${ORIGIN}/index.html?goto=connections`);
  await s.wd.wait(until.elementLocated(By.css(".vl-workspace-tabs")), 30000);
  await s.bootDone();
  await s.wd.executeScript(`document.activeElement?.blur()`);
  const seen = [];
  let tabShot = false;
  for (let i = 0; i < 20; ++i) {
    await s.wd.actions().sendKeys(Key.TAB).perform();
    const probe = await s.wd.executeScript(FOCUS_PROBE);
    if (!probe) continue;
    if (probe.repeat) break;
    seen.push(probe);
    if (!tabShot && probe.kind === "tab") {
      await s.screenshot("focus-tab");
      tabShot = true;
    }
  }
  const count = (kind) => seen.filter((p) => p.kind === kind).length;
  assert.deepEqual(
    { wordmark: count("wordmark"), nav: count("nav"), bell: count("bell"), tab: count("tab") },
    { wordmark: 1, nav: 5, bell: 1, tab: 4 },
    `reached by Tab: ${seen.map((p) => p.name).join(", ")}`,
  );
  const bad = seen.filter((p) => (!p.outline && p.shadow === "none") || p.clipped.length > 0);
  assert.deepEqual(bad, [], "rings missing or cut off");
  for (const p of seen.filter((p) => p.outline)) assert.match(p.outline, /^solid 2px rgb/, p.name);
});

test("the bell names itself in the themed tooltip, not a native one", async () => {
  await s.wd.get(`${ORIGIN}/index.html`);
  await s.bootDone();
  const bell = await s.wd.findElement(By.css(".vl-notification-trigger"));
  assert.equal(await s.wd.executeScript(`return arguments[0].hasAttribute("title")`, bell), false);
  await s.wd.actions().move({ origin: bell }).perform();
  const tooltip = await s.wd.wait(until.elementLocated(By.css('[role="tooltip"].vl-icon-tooltip')), 30000, "no tooltip");
  assert.equal(await tooltip.getText(), await bell.getAttribute("aria-label"));
  const [bellBox, tipBox] = [await bell.getRect(), await tooltip.getRect()];
  assert.ok(tipBox.y >= bellBox.y + bellBox.height, "the tooltip sits below the bell");
  await s.screenshot("bell-tooltip");
  await s.clickReady(bell, "the bell");
  await s.wd.wait(until.elementLocated(By.id("notification-history-panel")), 30000, "the history panel did not open");
  // The tooltip fades out as the panel opens.
  await s.wd.wait(
    async () => (await s.wd.findElements(By.css('[role="tooltip"]'))).length === 0,
    30000,
    "a tooltip stays over the open panel",
  );
  await s.screenshot("history-open");
  await s.wd.actions().sendKeys(Key.ESCAPE).perform();
});

// The page's look and a whole-window shot: the colours of the menu bar (its right end, where no
// title is) and of the web view's paper.
const look = () =>
  s.wd.executeScript(`
    const root = document.documentElement;
    return { dark: root.classList.contains("dark"), bg: getComputedStyle(document.querySelector(".vl-paper")).backgroundColor };`);
const MENU_BAR_POINT = (width) => [width - 12, 8];

test("the first screen in light and dark, through the theme command", async () => {
  await s.wd.get(`${ORIGIN}/index.html`);
  await s.bootDone();
  await s.wd.actions().move({ x: 600, y: 400 }).perform();
  assert.deepEqual(JSON.parse(await s.invoke("set_theme", { theme: "Dark" })), { err: "invalid theme: Dark" });

  const size = await s.wd.manage().window().getRect();
  for (const [theme, dark, paper, chrome] of [
    ["light", false, "rgb(255, 255, 255)", [246, 247, 249]],
    ["dark", true, "rgb(26, 28, 33)", [10, 12, 16]],
  ]) {
    assert.equal(await command("set_theme", { theme }), null);
    // The page switches its class at once and its colours over a transition; the window's frame is
    // painted again by the toolkit a moment later.
    await s.wd.wait(async () => (await look()).dark === dark, 30000, `theme ${theme} not applied`);
    await s.wd
      .wait(async () => (await look()).bg === paper, 30000)
      .catch(() => {
        // the assertion below says what the page shows
      });
    assert.deepEqual(await look(), { dark, bg: paper });
    await s.screenshot(theme);
    let shot;
    await s.wd
      .wait(async () => {
        shot = await s.windowShot(`window-${theme}`, [MENU_BAR_POINT(size.width)]);
        return shot.at[0].join() === chrome.join();
      }, 30000)
      .catch(() => {
        // the assertion below says what the screen shows
      });
    assert.deepEqual(shot.at[0], chrome, `menu bar in ${theme}`);
    assert.equal(JSON.parse(readFileSync(join(s.dataDir(), "store.json"), "utf8")).ui.theme, theme);
  }
  assert.equal(await command("set_theme", { theme: "system" }), null);
  await s.wd.wait(async () => (await look()).dark === false, 30000, "the light system theme not followed");
});

test("with a dark system theme the page, the window and the menu bar are dark from the start", async () => {
  const dark = await Session.start({ name: "first-minute-system-dark", env: { GTK_THEME: "Adwaita:dark" } });
  try {
    await dark.bootDone();
    const page = await dark.wd.executeScript(`return {
      scheme: matchMedia("(prefers-color-scheme: dark)").matches,
      dark: document.documentElement.classList.contains("dark"),
    }`);
    assert.deepEqual(page, { scheme: true, dark: true });
    const size = await dark.wd.manage().window().getRect();
    // Read once the toolkit has painted the frame in either theme.
    let shot;
    await dark.wd
      .wait(async () => {
        shot = await dark.windowShot("window", [MENU_BAR_POINT(size.width)]);
        return ["10,12,16", "246,247,249"].includes(shot.at[0].join());
      }, 30000)
      .catch(() => {
        // the assertion below says what the screen shows
      });
    assert.deepEqual(shot.at[0], [10, 12, 16], "menu bar");
  } finally {
    await dark.stop();
  }
});

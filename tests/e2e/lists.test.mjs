// The 17,000-node run in the real window, against the stand-in engine running a local profile of
// 17,000 nodes in one Selector group, with a message bus of the run's own on which the status-menu
// helper exports its menu as a desktop panel reads it: the Nodes page shows its first card, and a
// node picked there reaches the engine and the status menu, whose node submenu holds every node of
// the group; a mode chosen in the status menu (clicked over the bus, as a panel does) reaches the
// engine, and the Overview's mode control and exit node follow; the rule-set editor's policy
// select and the custom-group editor's node select open as a search over a list that draws only
// the options in view, and are used with the keys and the pointer; the node list shows its first
// cards again after a search in a scrolled list is cleared; the overrides editor keeps a draft that
// the running engine refused; the Diagnostics page knows a core restart started elsewhere; the
// Settings page shows the application's version and its selects carry no tooltip of their value.
// The open times of the two selects, the Nodes page's first card and the status menu's reads over
// the bus are figures in lists-figures.json, not limits; the status menu as read is
// lists-status-menu.json (screenshots lists-*.png among the artifacts).
import assert from "node:assert/strict";
import { rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { By, Key } from "selenium-webdriver";
import { StatusMenu, startBus } from "./bus.mjs";
import {
  Session,
  coreDescriptor,
  dataDirOf,
  freePort,
  installStandinEngine,
  pageHelpers,
  stopCheckingEngine,
  writeStore,
} from "./harness.mjs";

const NODE_COUNT = 17_000;
// Only guards against a page that never answers: a render of 17,000 nodes on a machine loaded many
// times over takes long. Each wait ends at its event.
const WAIT_MS = 180_000;
const REGIONS = ["🇭🇰 Hong Kong", "🇯🇵 Japan", "🇸🇬 Singapore", "🇺🇸 United States", "🇹🇼 Taiwan"];
const nodeName = (i) => `${REGIONS[i % REGIONS.length]} ${String(i + 1).padStart(5, "0")}`;

function profileText(mixedPort) {
  const lines = [`mixed-port: ${mixedPort}`, "mode: rule", "proxies:"];
  for (let i = 0; i < NODE_COUNT; ++i) {
    lines.push(`  - {name: "${nodeName(i)}", type: ss, server: 127.0.0.1, port: ${10000 + (i % 50000)}, cipher: aes-128-gcm, password: e2e}`);
  }
  lines.push("proxy-groups:", "  - name: Proxy", "    type: select", "    proxies:");
  for (let i = 0; i < NODE_COUNT; ++i) lines.push(`      - "${nodeName(i)}"`);
  lines.push("rules:", "  - MATCH,Proxy", "");
  return lines.join("\n");
}

let bus;
let s;
let h;
const figures = {};

before(async () => {
  const standin = process.env.VELMORAN_E2E_STANDIN_ENGINE;
  assert.ok(standin, "VELMORAN_E2E_STANDIN_ENGINE is not set (the CTest registration sets it)");
  const mixedPort = await freePort();
  bus = await startBus();
  s = await Session.start({
    name: "lists",
    env: { DBUS_SESSION_BUS_ADDRESS: bus.address },
    prepareHome: (home) => {
      installStandinEngine(dataDirOf(home), standin);
      writeStore(home, { profiles: [{ id: "big", name: "Big", content: profileText(mixedPort) }], mixedPort });
    },
  });
  h = pageHelpers(s);
  await s.bootDone();
  await s.wd.executeScript(`window.__velmoranEmit("ui://lang", JSON.stringify("en"))`);
  assert.deepEqual(JSON.parse(await s.invoke("core_start")), { ok: null });
});

after(async () => {
  if (s) writeFileSync(join(s.artifacts, "lists-figures.json"), `${JSON.stringify(figures)}\n`);
  await s?.invoke("core_stop").catch(() => {});
  await stopCheckingEngine(s);
  await bus?.stop();
});

// In the page: clicks the trigger named `label` and answers the time until the first frame that
// shows an option of its open list.
const openTimed = (label) =>
  s.wd.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const start = performance.now();
     document.querySelector('.vl-select-trigger[aria-label="' + arguments[0] + '"]').click();
     function frame(now) {
       if (document.querySelector(".vl-select-popup [role='option']")) done(now - start);
       else if (now - start > ${WAIT_MS}) done(-1);
       else requestAnimationFrame(frame);
     }
     requestAnimationFrame(frame);`,
    label,
  );
// The open list as the page shows it: the options drawn, the highlighted one, and whether the
// search field holds the focus.
const openList = () =>
  s.wd.executeScript(`
    const popup = document.querySelector(".vl-select-popup");
    if (!popup) return null;
    const options = [...popup.querySelectorAll("[role='option']")];
    return {
      options: options.map((o) => o.textContent),
      highlighted: popup.querySelector("[role='option'][data-highlighted]")?.textContent ?? null,
      chosen: options.filter((o) => o.getAttribute("aria-selected") === "true").map((o) => o.textContent),
      searchFocused: document.activeElement === popup.querySelector("input[role='combobox']"),
    };`);
const waitList = (predicate, label) =>
  s.wd.wait(async () => {
    const list = await openList();
    return predicate(list);
  }, WAIT_MS, label);
const triggerText = (label) =>
  s.wd.executeScript(`return document.querySelector('.vl-select-trigger[aria-label="' + arguments[0] + '"]')?.textContent ?? null`, label);
const triggerFocused = (label) =>
  s.wd.executeScript(`return document.activeElement === document.querySelector('.vl-select-trigger[aria-label="' + arguments[0] + '"]')`, label);
// Real key presses into the element that holds the focus.
const press = async (...keys) => (await s.wd.switchTo().activeElement()).sendKeys(...keys);

// The running engine's controller: a GET's JSON, a PUT of a JSON body.
async function controller(path, put) {
  const d = coreDescriptor(s.dataDir());
  const r = await fetch(`http://127.0.0.1:${d.port}${path}`, {
    method: put ? "PUT" : "GET",
    headers: { Authorization: `Bearer ${d.secret}`, "Content-Type": "application/json" },
    body: put ? JSON.stringify(put) : undefined,
  });
  assert.equal(r.status, put ? 204 : 200, `${put ? "PUT" : "GET"} ${path}`);
  return put ? null : r.json();
}

// The status menu as the panel reads it over the bus, once it is exported; found again when the
// item that exports it has changed.
let exported = null;
async function statusMenu() {
  await s.wd.wait(
    async () => {
      try {
        exported?.layout(0, 0);
      } catch {
        exported = null;
      }
      exported ??= StatusMenu.find(bus.address, s);
      return exported !== null;
    },
    WAIT_MS,
    "no status menu on the bus",
  );
  return exported;
}
// A node row's node, as its label names it (before the two blanks and the badge); a name too wide
// for the row ends in "…".
const rowNode = (row) => row.label.split("  ")[0];
// The node submenu's rows in the order the menu shows them: the nodes grouped by their flags, the
// groups in the order of their first node.
const MENU_ORDER = REGIONS.flatMap((_, r) =>
  Array.from({ length: NODE_COUNT / REGIONS.length }, (_, k) => nodeName(k * REGIONS.length + r)),
);
// Waits until the status menu, read with the rows of its node submenu (unless `rows` is false),
// passes `check` (which answers what is still wrong, or null); answers that last read.
async function statusMenuUntil(check, label, { rows = true } = {}) {
  let read;
  let wrong = "not read";
  await s.wd
    .wait(async () => {
      const menu = await statusMenu();
      const started = Date.now();
      const top = menu.layout();
      const shownAt = Date.now();
      const holder = top.items.find((i) => i.submenu && i.label.startsWith("Nodes"));
      const nodes = holder && rows ? menu.layout(holder.id, 1) : null;
      read = { menu, top, holder, nodes, topMs: shownAt - started, nodesMs: Date.now() - shownAt };
      wrong = check(read);
      return wrong === null;
    }, WAIT_MS)
    .catch(() => assert.fail(`${label}: ${wrong}`));
  return read;
}

test("the Nodes page shows the 17,000-node group", async () => {
  figures.firstCardMs = await s.wd.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const start = performance.now();
    window.dispatchEvent(new CustomEvent("vl:goto", { detail: JSON.stringify({ page: "proxies" }) }));
    function frame(now) {
      if (document.querySelector(".vl-node-card")) done(now - start);
      else if (now - start > ${WAIT_MS}) done(-1);
      else requestAnimationFrame(frame);
    }
    requestAnimationFrame(frame);`);
  assert.ok(figures.firstCardMs >= 0, "no node card");
  await h.waitText(".vl-nodes-count", (t) => t.startsWith("17000 "), "not the whole group", WAIT_MS);
});

const PICKED = nodeName(2);

test("a node picked on the Nodes page reaches the engine and the status menu, whose node submenu holds the whole group", async () => {
  await s.clickReady(By.css(`.vl-node-card[data-node="${PICKED}"]`), "the node's card");
  // Asked by a script: the list redraws its cards meanwhile.
  await s.wd.wait(
    () =>
      s.wd.executeScript(
        `return [...document.querySelectorAll(".vl-node-card")].some((c) => c.dataset.node === arguments[0] && c.hasAttribute("data-current"))`,
        PICKED,
      ),
    WAIT_MS,
    "the card never became current",
  );
  assert.equal((await controller("/proxies/Proxy")).now, PICKED);
  await s.screenshot("node-picked");
  const read = await statusMenuUntil(({ holder, nodes }) => {
    if (!holder) return "no node submenu";
    if (holder.label !== `Nodes：${PICKED}`) return `the node submenu is titled ${holder.label}`;
    const checked = nodes.items.filter((i) => i.checked).map(rowNode);
    if (checked.length !== 1 || checked[0] !== PICKED) return `checked rows: ${JSON.stringify(checked)}`;
    return null;
  }, "the status menu did not show the picked node");
  figures.statusMenuLayoutMs = read.topMs;
  figures.nodeSubmenuLayoutMs = read.nodesMs;
  const [test, separator, ...rows] = read.nodes.items;
  const kept = {
    top: read.top.items.map((i) => i.label),
    nodeRows: rows.length,
    first: rows.slice(0, 12).map((i) => i.label),
    last: rows.slice(-3).map((i) => i.label),
  };
  writeFileSync(join(s.artifacts, "lists-status-menu.json"), `${JSON.stringify(kept, null, 2)}\n`);
  assert.match(test.label, /^(Test latency|Cancel latency test)$/);
  assert.ok(separator.separator);
  // Every node of the group has its row, once, in the menu's order, each with its check state.
  assert.equal(rows.length, NODE_COUNT);
  const misplaced = rows.findIndex((row, k) => {
    const shown = rowNode(row).replace(/…$/, "");
    return row.checked === null || shown.length < 12 || !MENU_ORDER[k].startsWith(shown);
  });
  assert.equal(misplaced, -1, `row ${misplaced}: ${rows[misplaced]?.label} where ${MENU_ORDER[misplaced]} belongs`);
});

test("a scrolled node list shows its first cards again once its search is cleared", async () => {
  // 40 steps of the wheel, each drawn in a frame of its own.
  await s.wd.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const list = document.querySelector(".vl-nodes-list");
    let steps = 0;
    function frame() {
      list.scrollTop += 100;
      if (++steps < 40) requestAnimationFrame(frame); else requestAnimationFrame(() => done());
    }
    requestAnimationFrame(frame);`);
  const search = await s.wd.findElement(By.css(".vl-nodes-filters input"));
  await h.typeInto(search, "Japan 00042");
  await h.waitText(".vl-nodes-results", (t) => t === "1 Results", "the search found not one node");
  await h.typeInto(search, "");
  await h.waitText(".vl-nodes-results", (t) => t === "17000 Results", "the search did not clear");
  // Without any further scroll: the first card stands at the top of the list's view.
  const top = await s.wd.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    requestAnimationFrame(() => requestAnimationFrame(() => {
      const box = document.querySelector(".vl-nodes-list").getBoundingClientRect();
      const at = (y) => document.elementFromPoint(box.left + box.width / 2, y)?.closest(".vl-node-card")?.dataset.node ?? null;
      done([at(box.top + 20), at(box.top + box.height / 2)]);
    }));`);
  assert.equal(top[0], nodeName(0));
  assert.notEqual(top[1], null, "no card in the middle of the view");
  await s.screenshot("cleared-search");
});

test("the custom-group editor's node select searches 17,000 nodes and keeps its choices", async () => {
  await h.clickWhenEnabled(h.buttonNamed("Custom groups"), "the custom groups button");
  await h.clickWhenEnabled(h.buttonNamed("Add group"), "the add group button");
  const name = await s.wd.wait(async () => (await s.wd.findElements(By.css("#vl-form-customgroups input[maxlength='80']")))[0], WAIT_MS);
  await name.sendKeys("Mine");
  figures.nodeSelectOpenMs = await openTimed("Concrete nodes");
  assert.ok(figures.nodeSelectOpenMs >= 0, "the node list did not open");
  const opened = await openList();
  assert.ok(opened.searchFocused, "the search field does not hold the focus");
  assert.ok(opened.options.length > 0 && opened.options.length < 100, `${opened.options.length} options drawn`);
  await s.screenshot("node-select");
  await press("Hong Kong 00001");
  await waitList((l) => l?.options.length === 1 && l.options[0].includes("Hong Kong 00001"), "the search did not narrow the list");
  await press(Key.ENTER);
  await waitList((l) => l?.chosen.length === 1, "Enter chose nothing");
  const search = await s.wd.switchTo().activeElement();
  await h.typeInto(search, "");
  await waitList((l) => l?.options[0] === nodeName(0) && l.chosen.length === 1, "the cleared search did not show the list from its top");
  await h.typeInto(search, "Japan 0000");
  await waitList((l) => l?.options.length === 2, "the second search did not narrow the list");
  await s.clickReady(By.xpath("//*[@role='option'][contains(., 'Japan 00002')]"), "a second node");
  // The list stays open on a multiple choice, the focus in its search.
  await waitList((l) => l?.chosen.includes(nodeName(1)) && l.searchFocused, "the click chose nothing or took the focus");
  await press(Key.ESCAPE);
  await s.wd.wait(async () => (await openList()) === null, 10000, "Escape did not close the list");
  assert.ok(await triggerFocused("Concrete nodes"), "the focus did not go back to the trigger");
  assert.equal((await s.wd.findElements(By.id("vl-form-customgroups"))).length, 1, "Escape closed the dialog too");
  const text = await triggerText("Concrete nodes");
  assert.ok(text.includes("Hong Kong 00001") && text.includes("Japan 00002"), text);
  await h.waitText(".vl-custom-preview", (t) => t.includes("Japan 00002"), "no preview", WAIT_MS);
  await h.clickWhenEnabled(By.css("button[form='vl-form-customgroups']"), "the save button");
  await s.wd.wait(async () => (await s.wd.findElements(By.id("vl-form-customgroups"))).length === 0, WAIT_MS, "the editor stays");
  const view = JSON.parse(await s.invoke("custom_groups_get")).ok;
  assert.equal(view.groups.length, 1);
  assert.equal(view.groups[0].members.length, 2);
  await s.screenshot("group-saved");
  await s.pressKeys("Escape");
});

test("the rule-set editor's policy select searches every policy and is used with the keys", async () => {
  await h.goto({ page: "profiles" });
  await h.clickWhenEnabled(By.xpath("//*[@role='tab'][normalize-space(.)='Routing rules']"), "the routing rules tab");
  await h.clickWhenEnabled(By.xpath("//*[@role='radio'][normalize-space(.)='Rule sets']"), "the rule sets section");
  await h.clickWhenEnabled(h.buttonNamed("Add rule set"), "the add button");
  await s.wd.wait(async () => (await s.wd.findElements(By.id("vl-form-rulesets"))).length === 1, WAIT_MS, "no dialog");
  figures.policySelectOpenMs = await openTimed("Policy");
  assert.ok(figures.policySelectOpenMs >= 0, "the policy list did not open");
  const opened = await openList();
  assert.ok(opened.searchFocused, "the search field does not hold the focus");
  assert.ok(opened.options.length > 0 && opened.options.length < 100, `${opened.options.length} options drawn`);
  assert.equal(opened.highlighted, await triggerText("Policy"), "the chosen policy is not the highlighted one");
  await s.screenshot("policy-select");
  // Scrolled fast, every frame shows options at the top, the middle and the bottom of the list: they
  // are drawn inside the scroll event, before the frame is painted.
  const scrolled = await s.wd.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const list = document.querySelector(".vl-select-popup [role='listbox']");
    const box = list.getBoundingClientRect();
    const probes = [box.top + 5, box.top + box.height / 2, box.bottom - 5];
    let frames = 0, bare = 0;
    function frame() {
      if (frames > 0 && probes.some((y) => !document.elementFromPoint(box.left + box.width / 2, y)?.closest("[role='option']"))) bare += 1;
      if (++frames > 60) return done({ frames: frames - 1, bare, top: list.scrollTop });
      list.scrollTop += 480;
      requestAnimationFrame(frame);
    }
    requestAnimationFrame(frame);`);
  assert.equal(scrolled.bare, 0, `${scrolled.bare} of ${scrolled.frames} frames showed no option somewhere in the list`);
  assert.ok(scrolled.top > 20_000, `the list scrolled only to ${scrolled.top}`);
  await press("Japan 00042");
  await waitList((l) => l?.options.length === 1, "the search did not narrow the list");
  await press(Key.ENTER);
  await s.wd.wait(async () => (await openList()) === null, 10000, "Enter did not close the list");
  assert.equal(await triggerText("Policy"), nodeName(41));
  assert.ok(await triggerFocused("Policy"), "the focus did not go back to the trigger");
  // Again from the keyboard: the list opens on the chosen policy; End reaches the last one.
  await press(Key.ARROW_DOWN);
  await waitList((l) => l?.highlighted === nodeName(41), "the list did not open on the chosen policy");
  await press(Key.END);
  await waitList((l) => l?.highlighted === nodeName(NODE_COUNT - 1), "End did not reach the last policy");
  await press(Key.ESCAPE);
  await s.wd.wait(async () => (await openList()) === null, 10000, "Escape did not close the list");
  assert.equal(await triggerText("Policy"), nodeName(41), "Escape changed the choice");
  assert.equal((await s.wd.findElements(By.id("vl-form-rulesets"))).length, 1, "Escape closed the dialog too");
  await s.screenshot("policy-chosen");
  await h.clickWhenEnabled(h.buttonNamed("Cancel"), "the cancel button");
});

// Global mode goes through GLOBAL, whose choice is set to a node of its own here, so that each mode
// has an exit node of its own; direct mode leaves through DIRECT.
const GLOBAL_NODE = nodeName(10);

test("a mode chosen in the status menu reaches the engine, and the Overview's mode control and exit node follow", async () => {
  await controller("/proxies/GLOBAL", { name: GLOBAL_NODE });
  await h.goto({ page: "home" });
  const shownMode = () => h.text(".vl-mode-control [role=radio][aria-checked=true]");
  const exitNode = () =>
    s.wd.executeScript(`return document.querySelector(".vl-route-mark[data-node=exit] .vl-route-title")?.getAttribute("title") ?? null`);
  await s.wd.wait(
    async () => (await shownMode()) === "Rule" && (await exitNode()) === PICKED,
    WAIT_MS,
    "the Overview does not show rule mode through the picked node",
  );
  for (const [label, mode, exit] of [
    ["Global", "global", GLOBAL_NODE],
    ["Direct", "direct", "DIRECT"],
    ["Rule", "rule", PICKED],
  ]) {
    const menu = await statusMenu();
    const holder = menu.layout().items.find((i) => i.submenu && i.label.startsWith("Mode："));
    const row = menu.layout(holder.id, 1).items.find((i) => i.label === label);
    // As a panel does it: the menu and its Mode submenu shown, the row clicked, both hidden again.
    menu.opened(0);
    menu.opened(holder.id);
    const clicked = Date.now();
    menu.event(row.id, "clicked");
    menu.closed(holder.id);
    menu.closed(0);
    await s.wd.wait(async () => (await controller("/configs")).mode === mode, WAIT_MS, `the engine is not in ${mode} mode`);
    const taken = Date.now();
    // Recorded once the engine has taken it.
    await s.wd.wait(async () => JSON.parse(await s.invoke("core_mode")).ok === mode, WAIT_MS, `core_mode does not answer ${mode}`);
    // The menu the click led to: the mode in its title, its status row and its check, the node
    // submenu still on the picked node.
    await statusMenuUntil(
      ({ menu: read, top, holder: nodes }) => {
        const labels = top.items.map((i) => i.label);
        if (!labels.includes(`Mode：${label}`) || !labels.includes(`${label} · Not taking over`))
          return JSON.stringify(labels);
        const modes = read.layout(top.items.find((i) => i.label.startsWith("Mode：")).id, 1).items;
        const checked = modes.filter((i) => i.checked).map((i) => i.label);
        if (checked.join() !== label) return `checked modes: ${JSON.stringify(checked)}`;
        if (nodes?.label !== `Nodes：${PICKED}`) return `the node submenu is titled ${nodes?.label}`;
        return null;
      },
      `the status menu did not follow ${mode} mode`,
      { rows: false },
    );
    (figures.modeFromStatusMenuMs ??= {})[mode] = { engine: taken - clicked, menu: Date.now() - clicked };
    let shown;
    await s.wd
      .wait(async () => {
        shown = [await shownMode(), await exitNode()];
        return shown[0] === label && shown[1] === exit;
      }, WAIT_MS)
      .catch(() => assert.fail(`the Overview shows ${JSON.stringify(shown)} for ${mode} mode`));
    await s.screenshot(`overview-${mode}`);
  }
});

test("the overrides editor keeps a bound override's refused draft, with the refusal under it, after leaving the tab", async () => {
  await h.goto({ page: "profiles" });
  await h.clickWhenEnabled(By.xpath("//*[@role='tab'][normalize-space(.)='Overrides']"), "the overrides tab");
  await h.clickWhenEnabled(By.css(".vl-config-actions button"), "the new override button");
  const field = await s.wd.wait(async () => (await s.wd.findElements(By.id("new-override-name")))[0], WAIT_MS);
  await s.wd.wait(async () => field.isDisplayed(), 10000);
  await field.sendKeys("Refused");
  await h.clickWhenEnabled(By.xpath("//*[@role='radio'][normalize-space(.)='JS script']"), "the script kind");
  await h.clickWhenEnabled(By.css("button[form='vl-form-overridepanel']"), "the create button");
  await h.waitText(".vl-override-title h2", (t) => t === "Refused", "the override was not created", WAIT_MS);
  const bind = By.xpath("//label[contains(@class,'vl-override-switch')][normalize-space(.)='Bind to active profile']//*[@role='switch']");
  await h.clickWhenEnabled(bind, "the bind switch");
  await s.wd.wait(async () => (await s.wd.findElement(bind).getAttribute("aria-checked")) === "true", WAIT_MS, "not bound");
  const draft = "function main(config) { throw new Error('refused by the test'); }";
  await h.typeInto(await s.wd.findElement(By.css(".vl-override-text")), draft);
  await h.clickWhenEnabled(h.buttonNamed("Save"), "the save button");
  const note = await s.wd.wait(async () => (await s.wd.findElements(By.css(".vl-override-error")))[0], WAIT_MS, "no note");
  const snapshot = JSON.parse(await s.invoke("notification_snapshot")).ok;
  const refusal = snapshot.history.find((n) => n.source.startsWith("override-save-") && n.kind === "error");
  assert.ok(refusal, JSON.stringify(snapshot.history.map((n) => n.source)));
  assert.equal(await note.getText(), refusal.details);
  const stored = JSON.parse(await s.invoke("list_overrides")).ok.find((o) => o.name === "Refused");
  assert.notEqual(stored.content, draft, "the refused text was stored");
  await s.screenshot("override-refused");
  // Away and back: the draft and its refusal are still there.
  await h.goto({ page: "home" });
  await h.goto({ page: "profiles" });
  await h.clickWhenEnabled(By.xpath("//*[@role='tab'][normalize-space(.)='Overrides']"), "the overrides tab");
  await h.waitText(".vl-override-title h2", (t) => t === "Refused", "the override is not shown", WAIT_MS);
  assert.equal(await s.wd.findElement(By.css(".vl-override-text")).getAttribute("value"), draft);
  assert.equal(await s.wd.findElement(By.css(".vl-override-error")).getText(), refusal.details);
  // Unbound again, so that the rest of the run renders without it.
  await h.clickWhenEnabled(bind, "the bind switch");
  await s.wd.wait(async () => (await s.wd.findElement(bind).getAttribute("aria-checked")) === "false", WAIT_MS, "still bound");
});

test("the Diagnostics page knows a core restart started elsewhere", async () => {
  const faults = join(s.dataDir(), "runtime", "standin-faults");
  // A restart long enough to be seen: the restarted engine's controller opens after 6 s.
  writeFileSync(faults, "ready_delay_ms=6000\n");
  try {
    await h.goto({ page: "diagnostics" });
    const run = await s.wd.wait(async () => (await s.wd.findElements(By.id("vl-diag-run")))[0], WAIT_MS);
    await s.wd.wait(async () => (await run.getAttribute("disabled")) === null, WAIT_MS, "the run button waits");
    // As the status menu does: the page has no part in it.
    await s.wd.executeScript(
      `window.webkit.messageHandlers.velmoranIpc.postMessage(JSON.stringify({ cmd: "core_restart", args: {} })).catch(() => {});`,
    );
    await h.waitText("#vl-diag-run", (t) => t === "Restarting core…", "the page did not tell the restart", WAIT_MS);
    assert.equal(await s.wd.findElement(By.id("vl-diag-run")).getAttribute("aria-busy"), "true");
    await s.screenshot("diagnostics-restarting");
    await h.waitText("#vl-diag-run", (t) => t !== "Restarting core…", "the restart never ended", WAIT_MS);
  } finally {
    rmSync(faults, { force: true });
  }
});

test("the Settings page shows the application's version, and no select a tooltip of its value", async () => {
  await h.goto({ page: "settings", settingSection: "app" });
  await h.waitText("#vl-update-status", () => true, "no settings page", WAIT_MS);
  const version = await s.wd.executeScript(
    `return [...document.querySelectorAll(".vl-setting-row")].find((r) => r.textContent.includes("App version"))?.querySelector(".vl-mono")?.textContent ?? null`,
  );
  assert.match(version, /^v\d+\.\d+\.\d+/);
  await h.goto({ page: "settings", settingSection: "general" });
  await s.clickReady(By.css('.vl-select-trigger[aria-label="语言 / Language"]'), "the language select");
  await s.wd.wait(async () => (await s.wd.findElements(By.css(".vl-select-popup [role='option']"))).length === 2, 10000, "no list");
  const titled = await s.wd.executeScript(`return [...document.querySelectorAll(".vl-select-trigger")].filter((t) => t.hasAttribute("title")).length`);
  assert.equal(titled, 0);
  await s.screenshot("settings-language");
  await press(Key.ESCAPE);
});

// The big lists in the real window: the Nodes page over one group of 17,000 nodes (a local profile's
// own), the two selects that list them all, and the Connections view over the engine's 10,000
// connections, against the stand-in engine under Xvfb, driven through
// WebKitWebDriver as the end-to-end runs are. Every time is taken inside the page (performance.now()
// from the action to the first frame that shows its result), so the driver's own round trips do not
// count. Printed, as medians over the runs:
//   - the time from opening the Nodes page to its first node card, and of it the snapshot command's
//     answer alone (asked and parsed by the page);
//   - the time from a click on a node to its card shown as current, beside one controller round trip
//     (GET /proxies/{group} from this program);
//   - the time from opening the Connections view to its first list;
//   - the longest gap between animation frames while the connections list scrolls for 3 s, and the
//     frames among them that showed no row at the top, the middle or the bottom of the view (a list
//     drawn after its frame was painted shows the rows of the last position, or none);
//   - the time from typing a filter to the filtered list;
//   - the time from a click on the rule-set editor's policy select (every group and node of the
//     profile) and on the custom-group editor's node select (every node) to the first frame that
//     shows an option of the open list, beside the first node card;
//   - the reference: the bare fetch + JSON.parse of the same /proxies and /connections bodies. The
//     page's policy lets it fetch from its own origin alone, so the fetch is this program's (a plain
//     HTTP read of the engine's body) and the JSON.parse of that body runs in the page.
// The last line is "ui lists ratio: X": the first node card over the bare /proxies reference.
//
//   VELMORAN_E2E_APP=<executable> VELMORAN_E2E_STANDIN_ENGINE=<engine> node ui_lists_bench.mjs [--runs <n>]
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { By, Session, coreDescriptor, dataDirOf, freePort, installStandinEngine, pageHelpers, writeStore } from "../tests/e2e/harness.mjs";

const NODES = 17_000;
const CONNECTIONS = 10_000;
const GROUP = "Generated";
const WAIT_MS = 300_000;

const runsArg = process.argv.indexOf("--runs");
const RUNS = runsArg > 0 ? Math.max(1, Number(process.argv[runsArg + 1]) || 1) : 3;

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const ms = (value) => `${value.toFixed(0)} ms`;

// In the page: runs the statements `action`, then answers the time until the first frame in which the
// expression `ready` holds. Both are written into the script (the page's policy forbids building code
// from text inside it).
async function timed(s, action, ready, what) {
  const t = await s.wd.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const start = performance.now();
    ${action}
    function frame(now) {
      if (${ready}) done(now - start);
      else if (now - start > ${WAIT_MS}) done(-1);
      else requestAnimationFrame(frame);
    }
    requestAnimationFrame(frame);`);
  if (t < 0) throw new Error(`${what}: not shown within ${WAIT_MS / 1000} s`);
  return t;
}

const goto = (page) => `window.dispatchEvent(new CustomEvent("vl:goto", { detail: JSON.stringify({ page: "${page}" }) }));`;

// Names as subscriptions write them: a flag, a region and a number, eight regions in turn.
const REGIONS = ["🇭🇰 Hong Kong", "🇯🇵 Japan", "🇺🇸 United States", "🇸🇬 Singapore", "🇹🇼 Taiwan", "🇰🇷 Korea", "🇬🇧 London", "Relay"];
const nodeName = (i) => `${REGIONS[i % REGIONS.length]} ${String(i + 1).padStart(5, "0")}`;

// The nodes are the profile's own, so that the selects of the rule-set and custom-group editors
// (which list the profile's policies and nodes) hold all of them too.
function profileText(mixedPort) {
  const lines = [`mixed-port: ${mixedPort}`, "mode: rule", "proxies:"];
  for (let i = 0; i < NODES; ++i) {
    lines.push(`  - {name: "${nodeName(i)}", type: ss, server: 127.0.0.1, port: ${10000 + (i % 50000)}, cipher: aes-128-gcm, password: bench}`);
  }
  lines.push("proxy-groups:", `  - name: ${GROUP}`, "    type: select", "    proxies:");
  for (let i = 0; i < NODES; ++i) lines.push(`      - "${nodeName(i)}"`);
  lines.push("rules:", "  - MATCH,DIRECT", "");
  return lines.join("\n");
}

// In the page: clicks the select trigger named `label`; the time until the first frame that shows an
// option of its open list.
const selectOpen = (label) => [
  `document.querySelector('.vl-select-trigger[aria-label="${label}"]').click();`,
  `document.querySelector(".vl-select-popup [role='option']") !== null`,
];

async function main() {
  const app = required("VELMORAN_E2E_APP");
  const standin = required("VELMORAN_E2E_STANDIN_ENGINE");
  process.env.VELMORAN_E2E_ARTIFACTS ??= mkdtempSync(join(tmpdir(), "ui-lists-bench-"));
  const mixedPort = await freePort();
  const s = await Session.start({
    name: "ui-lists-bench",
    env: { STANDIN_GENERATED_CONNECTIONS: String(CONNECTIONS) },
    prepareHome: (home) => {
      installStandinEngine(dataDirOf(home), standin);
      writeStore(home, { profiles: [{ id: "bench", name: "Bench", content: profileText(mixedPort) }], mixedPort });
    },
  });
  const h = pageHelpers(s);
  const closeList = () => s.wd.executeScript(`document.activeElement?.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }))`);
  try {
    await s.bootDone();
    const started = await s.invoke("core_start");
    if (JSON.parse(started).ok !== null) throw new Error(`the engine did not start: ${started}`);
    await s.wd.executeScript(`window.__velmoranEmit("ui://lang", JSON.stringify("en"))`);
    const d = coreDescriptor(s.dataDir());
    const engine = (path) => fetch(`http://127.0.0.1:${d.port}${path}`, { headers: { Authorization: `Bearer ${d.secret}` } });
    const read = async (path) => (await engine(path)).text();
    const sizes = {};
    for (const path of ["/proxies", "/connections"]) sizes[path] = Buffer.byteLength(await read(path));
    console.log(`app ${app}`);
    console.log(`${NODES} nodes in one group, ${CONNECTIONS} connections; ${RUNS} runs`);

    const bareFrames = [];
    const figures = {
      card: [], command: [], select: [], roundTrip: [], list: [], frame: [], filter: [], policyOpen: [], nodesOpen: [],
      proxiesRef: [], connectionsRef: [],
    };
    for (let run = 0; run < RUNS; ++run) {
      // Nodes: from opening the page to the first card; then a click on a node that is not current.
      await s.wd.executeScript(goto("home"));
      figures.card.push(await timed(s, goto("proxies"), `document.querySelector(".vl-node-card") !== null`, "first node card"));
      const target = await s.wd.executeScript(
        `return [...document.querySelectorAll(".vl-node-card")].find((c) => !c.hasAttribute("data-current"))?.dataset.node ?? null;`,
      );
      if (target === null) throw new Error("no node to choose");
      const card = `[...document.querySelectorAll(".vl-node-card")].find((c) => c.dataset.node === ${JSON.stringify(target)})`;
      figures.select.push(await timed(s, `${card}.click();`, `${card}?.hasAttribute("data-current") === true`, "selected card"));
      const before = performance.now();
      await (await engine(`/proxies/${encodeURIComponent(GROUP)}`)).json();
      figures.roundTrip.push(performance.now() - before);

      // Of the first card's time, the native command alone: its answer to the page, parsed there.
      figures.command.push(
        await s.wd.executeAsyncScript(`
          const done = arguments[arguments.length - 1];
          const start = performance.now();
          window.webkit.messageHandlers.velmoranIpc
            .postMessage(JSON.stringify({ cmd: "proxies_test_snapshot", args: {} }))
            .then((text) => { JSON.parse(text); done(performance.now() - start); }, () => done(-1));`),
      );

      // Connections: the first list, the longest frame while scrolling, a filter.
      await s.wd.executeScript(goto("home"));
      figures.list.push(await timed(s, goto("connections"), `document.querySelector(".vl-conn-row[data-id]") !== null`, "first connections list"));
      const scrolled = await s.wd.executeAsyncScript(`
          const done = arguments[arguments.length - 1];
          const table = document.querySelector(".vl-conn-table");
          const box = table.getBoundingClientRect();
          const probes = [box.top + 50, box.top + box.height / 2, box.bottom - 20];
          let first = null, last = null, longest = 0, frames = 0, bare = 0;
          function frame(now) {
            if (last !== null) {
              longest = Math.max(longest, now - last);
              // What the last frame drew: a row at the top, the middle and the bottom of the view.
              frames += 1;
              if (probes.some((y) => !document.elementFromPoint(box.left + box.width / 2, y)?.closest(".vl-conn-row[data-id]"))) bare += 1;
            }
            first ??= now;
            last = now;
            table.scrollTop = (table.scrollTop + 480) % Math.max(1, table.scrollHeight - table.clientHeight);
            if (now - first < 3000) requestAnimationFrame(frame); else done({ longest, frames, bare });
          }
          requestAnimationFrame(frame);`);
      figures.frame.push(scrolled.longest);
      bareFrames.push(`${scrolled.bare} of ${scrolled.frames}`);
      await s.wd.executeScript(`document.querySelector(".vl-conn-table").scrollTop = 0`);
      const summary = await s.wd.executeScript(`return document.querySelector(".vl-conn-summary").textContent`);
      figures.filter.push(
        await timed(
          s,
          `const input = document.querySelector(".vl-conn-filter input");
           Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, "site42");
           input.dispatchEvent(new Event("input", { bubbles: true }));`,
          `document.querySelector(".vl-conn-summary").textContent !== ${JSON.stringify(summary)}`,
          "filtered list",
        ),
      );
      await s.wd.executeScript(`
        const input = document.querySelector(".vl-conn-filter input");
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, "");
        input.dispatchEvent(new Event("input", { bubbles: true }));`);

      // The rule-set editor's policy select: every policy of the profile.
      await h.goto({ page: "profiles" });
      await h.clickWhenEnabled(By.xpath("//*[@role='tab'][normalize-space(.)='Routing rules']"), "the routing rules tab");
      await h.clickWhenEnabled(By.xpath("//*[@role='radio'][normalize-space(.)='Rule sets']"), "the rule sets section");
      await h.clickWhenEnabled(h.buttonNamed("Add rule set"), "the add button");
      await s.wd.wait(async () => (await s.wd.findElements(By.id("vl-form-rulesets"))).length === 1, WAIT_MS, "no rule-set dialog");
      figures.policyOpen.push(await timed(s, ...selectOpen("Policy"), "the policy list"));
      await closeList();
      await h.clickWhenEnabled(h.buttonNamed("Cancel"), "the cancel button");

      // The custom-group editor's node select: every node of the profile.
      await h.goto({ page: "proxies" });
      await h.clickWhenEnabled(h.buttonNamed("Custom groups"), "the custom groups button");
      await h.clickWhenEnabled(h.buttonNamed("Add group"), "the add group button");
      await s.wd.wait(async () => (await s.wd.findElements(By.id("vl-form-customgroups"))).length === 1, WAIT_MS, "no group editor");
      figures.nodesOpen.push(await timed(s, ...selectOpen("Concrete nodes"), "the node list"));
      await closeList();
      await h.clickWhenEnabled(h.buttonNamed("Cancel"), "the editor's cancel button");
      await s.pressKeys("Escape");
      await s.wd.wait(async () => (await s.wd.findElements(By.css(".vl-modal"))).length === 0, WAIT_MS, "the custom groups dialog stays");

      // The reference: the same bodies read from the engine by a bare fetch, and parsed by the page.
      for (const [path, list] of [["/proxies", figures.proxiesRef], ["/connections", figures.connectionsRef]]) {
        const fetchStart = performance.now();
        const body = await read(path);
        const fetchMs = performance.now() - fetchStart;
        const parseMs = await s.wd.executeScript(
          `const start = performance.now(); JSON.parse(arguments[0]); return performance.now() - start;`,
          body,
        );
        list.push(fetchMs + parseMs);
      }
    }

    const m = Object.fromEntries(Object.entries(figures).map(([k, v]) => [k, median(v)]));
    console.log(`first node card:            ${ms(m.card)}`);
    console.log(`  of which the snapshot:    ${ms(m.command)} (proxies_test_snapshot answered and parsed in the page)`);
    console.log(`click to current:           ${ms(m.select)} (one controller round trip ${ms(m.roundTrip)}, ${(m.select / m.roundTrip).toFixed(1)}x)`);
    console.log(`first connections list:     ${ms(m.list)}`);
    console.log(`longest frame, scrolling:   ${ms(m.frame)} (frames without rows in view, per run: ${bareFrames.join(", ")})`);
    console.log(`filter applied:             ${ms(m.filter)}`);
    console.log(`policy select opened:       ${ms(m.policyOpen)} (${(m.policyOpen / m.card).toFixed(2)}x the first node card)`);
    console.log(`node select opened:         ${ms(m.nodesOpen)} (${(m.nodesOpen / m.card).toFixed(2)}x the first node card)`);
    console.log(`reference /proxies:         ${ms(m.proxiesRef)} (bare fetch + the page's JSON.parse, ${sizes["/proxies"]} bytes)`);
    console.log(`reference /connections:     ${ms(m.connectionsRef)} (bare fetch + the page's JSON.parse, ${sizes["/connections"]} bytes)`);
    console.log(`ui lists ratio: ${(m.card / m.proxiesRef).toFixed(2)}`);
  } finally {
    await s.invoke("core_stop").catch(() => {});
    await s.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});

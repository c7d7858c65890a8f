// The end-to-end harness: the real application in its own Xvfb display, driven through
// WebKitWebDriver by a WebDriver client. Xvfb and the driver are started here and ended here by
// their process ids (the driver in a process group of its own, so that the application and its web
// processes end with it); HOME is a fresh temporary directory; every run leaves a screenshot.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { Builder, By, WebElement, error as wdError } from "selenium-webdriver";

// For programs outside this folder (the benchmarks), which do not resolve the driver's package.
export { By };

export const AUTOMATION_FLAG = "--velmoran-automation";
export const BROWSER_NAME = "velmoran";
export const ORIGIN = "velmoran-app://localhost";
// How long the first page of a freshly launched application may take: on a loaded two-core machine
// the launch alone (the application, its web processes, the page's boot) takes many seconds. A
// launch that hangs still fails here, well inside the suite's own time limit.
export const LAUNCH_WAIT_MS = 60000;
// How long a file chooser may take to appear and to take an answer on a loaded machine, and how long
// one typed answer is given to close it before it is typed again.
const CHOOSER_WAIT_MS = 60000;
const CHOOSER_ANSWER_MS = 10000;

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (the CTest registration sets it)`);
  return value;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The displays this process has running.
const displaysInUse = new Set();

// Starts Xvfb and answers once it is ready: on a free display Xvfb chooses, or, when
// VELMORAN_E2E_DISPLAYS names displays (":84" or ":84,:85", for a machine whose displays are shared
// out among several runs), on the first of those that this process does not use yet.
export function startXvfb() {
  const named = (process.env.VELMORAN_E2E_DISPLAYS ?? "").split(",").map((d) => d.trim()).filter(Boolean);
  const fixed = named.find((d) => !displaysInUse.has(d));
  if (named.length > 0 && !fixed) return Promise.reject(new Error(`every display of VELMORAN_E2E_DISPLAYS is in use: ${named.join(",")}`));
  return new Promise((resolve, reject) => {
    const args = ["-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-nolisten", "unix"];
    const child = spawn("Xvfb", fixed ? [fixed, ...args] : args, {
      stdio: ["ignore", "ignore", "pipe", "pipe"],
    });
    let stderr = "";
    child.stderr.on("data", (d) => (stderr += d));
    let text = "";
    child.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) {
        const display = `:${text.trim()}`;
        displaysInUse.add(display);
        child.once("exit", () => displaysInUse.delete(display));
        resolve({ child, display });
      }
    });
    child.once("exit", (code) => reject(new Error(`Xvfb ended (${code}): ${stderr}`)));
    child.once("error", reject);
  });
}

async function waitForDriver(port, limitMs) {
  const end = Date.now() + limitMs;
  while (Date.now() < end) {
    try {
      const r = await fetch(`http://127.0.0.1:${port}/status`);
      if (r.ok) return;
    } catch {
      // not listening yet
    }
    await sleep(50);
  }
  throw new Error("WebKitWebDriver did not start listening");
}

// The engine's descriptor the supervisor writes for a running engine, or null when none runs.
export function coreDescriptor(dataDir) {
  const path = join(dataDir, "runtime", "core-descriptor.json");
  return existsSync(path) ? JSON.parse(readFileSync(path, "utf8")) : null;
}

// True while the process lives and is not a zombie waiting for its parent.
export function processAlive(pid) {
  try {
    process.kill(pid, 0);
    return !/\) Z /.test(readFileSync(`/proc/${pid}/stat`, "utf8"));
  } catch {
    return false;
  }
}

export function killGroup(child, signal) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  try {
    process.kill(-child.pid, signal);
  } catch {
    // already gone
  }
}

export async function ended(child, limitMs) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return true;
  return Promise.race([new Promise((r) => child.once("exit", () => r(true))), sleep(limitMs).then(() => false)]);
}

// Processes whose parent chain leads to `root`, with `root` first.
export function processTree(root) {
  const parents = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      parents.set(Number(name), ppid);
    } catch {
      // ended meanwhile
    }
  }
  const tree = [root];
  for (let i = 0; i < tree.length; ++i) for (const [pid, ppid] of parents) if (ppid === tree[i]) tree.push(pid);
  return tree;
}

export function pssKiB(pid) {
  try {
    const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

export function commandName(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "?";
  }
}

// Top-level windows titled `title` that are mapped on the display, as X window ids.
export function visibleWindows(display, title, pid) {
  return new Promise((resolve, reject) => {
    const args = ["search", "--onlyvisible", "--name", `^${title}$`];
    if (pid) args.splice(1, 0, "--pid", String(pid));
    const child = spawn("xdotool", args, { env: { PATH: process.env.PATH, DISPLAY: display }, stdio: "pipe" });
    let out = "";
    child.stdout.on("data", (d) => (out += d));
    child.once("error", reject);
    // xdotool answers 1 when nothing matches
    child.once("exit", () => resolve(out.split(/\s+/).filter(Boolean)));
  });
}

// The application's private data directory under a HOME.
export function dataDirOf(home) {
  return join(home, "Library/Application Support/com.norvale.velmoran");
}

// Puts the stand-in engine into a data directory as its mihomo, where a downloaded engine would be.
export function installStandinEngine(data, standin) {
  mkdirSync(join(data, "binaries"), { recursive: true, mode: 0o700 });
  copyFileSync(standin, join(data, "binaries", "mihomo"));
  chmodSync(join(data, "binaries", "mihomo"), 0o755);
}

// A profile that sends everything direct through the engine's mixed port.
export function directProfile(mixedPort) {
  return `mixed-port: ${mixedPort}\nmode: rule\nproxies: []\nrules:\n  - MATCH,DIRECT\n`;
}

// Writes the store of a HOME before the launch: `profiles` as local profiles ({ id, name, content }),
// `active` the active one (the first profile unless given; none without profiles), no override, the
// mihomo engine on `mixedPort`, and the UI settings `ui` over a light English window.
export function writeStore(home, { profiles = [], active = profiles[0]?.id, mixedPort, ui = {} }) {
  const data = dataDirOf(home);
  mkdirSync(data, { recursive: true, mode: 0o700 });
  const store = {
    schema_version: 2,
    profiles: profiles.map(({ id, name, content }) => ({ id, name, kind: "local", content })),
    overrides: [],
    engine: { engine: "mihomo", mixed_port: mixedPort },
    ...(active === undefined ? {} : { active_profile: active }),
    ui: { theme: "light", lang: "en", ...ui },
  };
  writeFileSync(join(data, "store.json"), JSON.stringify(store), { mode: 0o600 });
}

// Writes the state of the networksetup stand-in under a HOME (the user's network services);
// answers the stand-ins' state directory.
export function writeNetworkServices(home, state) {
  const standins = join(home, ".velmoran-standins");
  mkdirSync(standins, { recursive: true });
  writeFileSync(join(standins, "networksetup.state.json"), JSON.stringify(state));
  return standins;
}

// Asked of the page before a click: "ready" once the element is attached, enabled, in the viewport,
// still over two frames (no transition or animation moves it) and the topmost element at its centre;
// else what stands in the way. A timer stands in for the frames where a hidden page gets none.
const CLICK_READINESS = `
  const element = arguments[0];
  const done = arguments[arguments.length - 1];
  const box = () => { const r = element.getBoundingClientRect(); return [r.x, r.y, r.width, r.height].join(); };
  const describe = (e) => e ? e.tagName.toLowerCase() + (e.id ? "#" + e.id : "") + (e.className && typeof e.className === "string" ? "." + e.className.trim().split(/\\s+/).join(".") : "") : "nothing";
  const before = box();
  let answered = false;
  const answer = () => {
    if (answered) return;
    answered = true;
    if (!element.isConnected) return done("detached by a re-render");
    if (element.disabled || element.getAttribute("aria-disabled") === "true" || element.closest("[inert]")) return done("disabled");
    const r = element.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) return done("not shown");
    if (box() !== before) return done("still moving");
    const x = r.x + r.width / 2;
    const y = r.y + r.height / 2;
    if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) {
      element.scrollIntoView({ block: "nearest", inline: "nearest" });
      return done("scrolled into view");
    }
    const top = document.elementFromPoint(x, y);
    if (top !== element && !element.contains(top)) return done("covered by " + describe(top));
    done("ready");
  };
  requestAnimationFrame(() => requestAnimationFrame(answer));
  setTimeout(answer, 500);
`;
// The driver's answers to a click that did not reach the element: it is tried again.
const CLICK_MISSED = [wdError.StaleElementReferenceError, wdError.ElementClickInterceptedError, wdError.ElementNotInteractableError];

export class Session {
  // options.name names the artefacts; options.args are extra application arguments;
  // options.env are extra environment variables of the application (GTK_THEME, ...), and
  // options.envFromHome(home) more of them that name places in the temporary HOME;
  // options.prepareHome(home) may put files into the temporary HOME before the launch.
  static async start(options = {}) {
    const s = new Session();
    s.name = options.name ?? "e2e";
    s.app = required("VELMORAN_E2E_APP");
    s.artifacts = required("VELMORAN_E2E_ARTIFACTS");
    mkdirSync(s.artifacts, { recursive: true });
    s.home = mkdtempSync(join(tmpdir(), "velmoran-e2e-"));
    try {
      const runtime = join(s.home, ".runtime");
      mkdirSync(runtime, { mode: 0o700 });
      if (options.prepareHome) await options.prepareHome(s.home);
      const x = await startXvfb();
      s.xvfb = x.child;
      s.display = x.display;
      s.port = await freePort();
      s.driverLog = "";
      // The driver, and the application it starts, work in the session's HOME, as a user's launch
      // would: nothing of the run lands in the source tree, and a file chooser opens on a small folder.
      s.driver = spawn("WebKitWebDriver", [`--port=${s.port}`, "--host=127.0.0.1"], {
        detached: true,
        cwd: s.home,
        stdio: ["ignore", "pipe", "pipe"],
        env: {
          PATH: process.env.PATH,
          HOME: s.home,
          DISPLAY: x.display,
          XDG_RUNTIME_DIR: runtime,
          NO_AT_BRIDGE: "1",
          LANG: "C.UTF-8",
          ...(options.env ?? {}),
          ...(options.envFromHome ? options.envFromHome(s.home) : {}),
        },
      });
      s.driver.stdout.on("data", (d) => (s.driverLog += d));
      s.driver.stderr.on("data", (d) => (s.driverLog += d));
      await waitForDriver(s.port, 30000);
      s.launchedAt = Date.now();
      s.wd = await new Builder()
        .usingServer(`http://127.0.0.1:${s.port}`)
        .withCapabilities({
          browserName: BROWSER_NAME,
          "webkitgtk:browserOptions": { binary: s.app, args: [AUTOMATION_FLAG, ...(options.args ?? [])] },
        })
        .build();
      s.appPid = s.findApp();
      return s;
    } catch (error) {
      await s.stop();
      error.message += s.driverLog ? `\n--- driver and application output ---\n${s.driverLog}` : "";
      throw error;
    }
  }

  // The application: the process below the driver running the executable.
  findApp() {
    for (const pid of processTree(this.driver.pid).slice(1)) {
      try {
        const exe = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0];
        if (exe === this.app) return pid;
      } catch {
        // ended meanwhile
      }
    }
    return undefined;
  }

  dataDir() {
    return dataDirOf(this.home);
  }

  // Application plus its web processes: proportional set size of each, in KiB.
  memory() {
    if (!this.appPid) return [];
    const tree = processTree(this.appPid).map((pid) => ({ pid, name: commandName(pid), pssKiB: pssKiB(pid) }));
    this.seen = tree;
    return tree;
  }

  // Real key presses on the display (they pass through the window's accelerators, which the
  // driver's own key events do not): focuses the top-level window titled `title` first.
  async pressKeys(combo, title = "Velmoran") {
    const ids = await visibleWindows(this.display, title, this.appPid);
    if (ids.length === 0) throw new Error(`no visible window titled ${title}`);
    await this.xdotool(["windowfocus", "--sync", ids[0]]);
    // Pressed through the server (XTEST) into the focused window rather than sent to the window: a
    // window that closes on the press would make xdotool fail before the release, and the server
    // would then repeat the held keys into whatever window comes next.
    try {
      await this.xdotool(["key", "--clearmodifiers", combo]);
    } catch (error) {
      await this.xdotool(["keyup", combo]).catch(() => {
        // nothing held
      });
      throw error;
    }
  }

  // Runs xdotool on the session's display; answers its output.
  xdotool(args) {
    return new Promise((resolve, reject) => {
      const child = spawn("xdotool", args, { env: { PATH: process.env.PATH, DISPLAY: this.display }, stdio: "pipe" });
      let out = "";
      child.stdout.on("data", (d) => (out += d));
      child.stderr.on("data", (d) => (out += d));
      child.once("error", reject);
      child.once("exit", (code) => (code === 0 ? resolve(out) : reject(new Error(`xdotool ${args.join(" ")}: ${out}`))));
    });
  }

  // The application's visible top-level windows.
  async appWindows() {
    const out = await this.xdotool(["search", "--onlyvisible", "--pid", String(this.appPid), "--class", "."]).catch(() => "");
    return out.split(/\s+/).filter(Boolean);
  }

  // Clicks a control once it can take the click: found again on every try (a re-render replaces the
  // element between the find and the click), enabled, at rest and uncovered (a closing dialog's
  // backdrop, a popover's fade or a toast can lie over it for a moment). `target` is a locator, a
  // function that finds the element, or an element. `onCovered` runs when something covers it
  // (a suite clears the toasts there). A click the driver reports as missed is tried again; one
  // that reached the element is never repeated.
  async clickReady(target, label, { limit = 30000, onCovered } = {}) {
    const find =
      target instanceof WebElement ? async () => target : typeof target === "function" ? target : () => this.wd.findElement(target);
    let state = "not found";
    await this.wd.wait(
      async () => {
        try {
          const element = await find();
          state = await this.wd.executeAsyncScript(CLICK_READINESS, element);
          if (state === "ready") {
            await element.click();
            return true;
          }
          if (state.startsWith("covered") && onCovered) await onCovered();
          return false;
        } catch (error) {
          if (error instanceof wdError.NoSuchElementError) state = "not found";
          else if (CLICK_MISSED.some((kind) => error instanceof kind)) state = error.message.split("\n")[0];
          else throw error;
          return false;
        }
      },
      limit,
      () => `${label} cannot be clicked: ${state}`,
    );
  }

  // Clicks the primary navigation's item at `index` (0 the first) once it can take the click;
  // `options` as clickReady takes them.
  async clickNav(index, options = {}) {
    await this.clickReady(
      async () => {
        const items = await this.wd.findElements(By.css(".vl-primary-nav > button"));
        if (!items[index]) throw new wdError.NoSuchElementError(`the navigation has no item ${index + 1}`);
        return items[index];
      },
      `item ${index + 1} of the navigation`,
      options,
    );
  }

  // Clicks `button` (a locator, finder or element, as clickReady takes it) and answers the native
  // file chooser it opens with `path`, typed as the user would: into the name field of a save
  // dialog, into the location bar of an open dialog. The answer is typed once the chooser is open
  // and holds the focus, and the call returns once the chooser has closed. A chooser still open a
  // while after the answer (keys that came while it was still building itself are lost) is answered
  // again, as a user would type again.
  async chooseFile(button, path, save) {
    const before = new Set(await this.appWindows());
    await this.clickReady(button, "the button that opens the file chooser");
    let chooser;
    await this.wd.wait(
      async () => {
        chooser = (await this.appWindows()).find((id) => !before.has(id));
        return chooser !== undefined;
      },
      CHOOSER_WAIT_MS,
      "no file chooser appeared",
    );
    const open = async () => (await this.appWindows()).includes(chooser);
    const end = Date.now() + CHOOSER_WAIT_MS;
    while (await open()) {
      if (Date.now() > end) throw new Error(`the file chooser did not take ${path}`);
      await this.xdotool(["windowfocus", "--sync", chooser]).catch(() => {
        // closed meanwhile: the loop's condition tells
      });
      const focused = (await this.xdotool(["getwindowfocus", "-f"]).catch(() => "")).trim();
      if (focused !== chooser) {
        await sleep(100);
        continue;
      }
      await this.xdotool(["key", "--clearmodifiers", save ? "ctrl+a" : "ctrl+l"]);
      await this.xdotool(["type", "--delay", "15", path]);
      await this.xdotool(["key", "--clearmodifiers", "Return"]);
      const closeBy = Date.now() + CHOOSER_ANSWER_MS;
      while (Date.now() < closeBy && (await open())) await sleep(100);
    }
  }

  // Runs the screenshot tool on the session's display, saving `${name}-${suffix}.png` among the
  // artefacts; answers the path, the geometry taken and the colours read at the points.
  async xshot(target, suffix, points = []) {
    const tool = required("VELMORAN_E2E_XSHOT");
    const path = join(this.artifacts, `${this.name}-${suffix}.png`);
    const args = [...target, path, ...points.map(([x, y]) => `${x},${y}`)];
    const out = await new Promise((resolve, reject) => {
      const child = spawn(tool, args, { env: { PATH: process.env.PATH, DISPLAY: this.display }, stdio: "pipe" });
      let text = "";
      child.stdout.on("data", (d) => (text += d));
      child.stderr.on("data", (d) => (text += d));
      child.once("error", reject);
      child.once("exit", (code) => (code === 0 ? resolve(text) : reject(new Error(`xshot ${args.join(" ")}: ${code} ${text}`))));
    });
    return { path, ...JSON.parse(out) };
  }

  // Sends the mapped top-level window titled `title` the window manager's close request, as its close
  // button does (the close accelerator's key presses take another path).
  async closeLikeTheUser(title = "Velmoran") {
    const tool = required("VELMORAN_E2E_XSHOT");
    await new Promise((resolve, reject) => {
      const child = spawn(tool, ["--close", title], { env: { PATH: process.env.PATH, DISPLAY: this.display }, stdio: "ignore" });
      child.once("error", reject);
      child.once("exit", (code) => (code === 0 ? resolve() : reject(new Error(`no mapped window titled ${title} to close (${code})`))));
    });
  }

  // The whole top-level window titled `title` with its frame (menu bar included), saved among the
  // artefacts; answers its geometry and the colours at the given points of the window as [r, g, b].
  windowShot(suffix, points = [], title = "Velmoran") {
    return this.xshot([title], suffix, points);
  }

  // Waits until the page has started and removed its boot skeleton. Asked by a script rather than by
  // finding the element: a handle to the skeleton goes stale when the page removes it mid-search.
  async bootDone(timeout = LAUNCH_WAIT_MS) {
    await this.wd.wait(
      () => this.wd.executeScript(`return document.readyState !== "loading" && !document.getElementById("vl-boot")`),
      timeout,
      "boot skeleton stays",
    );
  }

  // The window the driver works in, as the screen shows it (its menu bar included), saved among the
  // artefacts; answers the path. Read from the display rather than asked of the driver: the web
  // view's snapshot waits for the page's next frame, which a still page painted without
  // compositing never produces. Two animation frames first, so that what the test has just changed
  // is on the screen (a timer stands in where a hidden page gets no frames).
  async screenshot(suffix = "window") {
    await this.wd
      .executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         requestAnimationFrame(() => requestAnimationFrame(() => done()));
         setTimeout(done, 500);`,
      )
      .catch(() => {
        // a page that is gone or navigating: the screen is read as it is
      });
    await sleep(100);
    const { x, y, width, height } = await this.wd.manage().window().getRect();
    return (await this.xshot(["--rect", `${x},${y},${width},${height}`], suffix)).path;
  }

  // The page's invoke, as the UI's bridge does it: the JSON text of the reply, or "rejected: …".
  invoke(cmd, args = {}) {
    return this.wd.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.webkit.messageHandlers.velmoranIpc.postMessage(JSON.stringify({ cmd: arguments[0], args: arguments[1] }))
         .then(done, (e) => done("rejected: " + (e && e.message ? e.message : e)));`,
      cmd,
      args,
    );
  }

  // The notices the application showed during the run (its notice history, resolved ones included),
  // kept among the artefacts as `${name}-notices.json`: a failed test shows which notice came.
  async keepNotices() {
    const reply = await Promise.race([
      this.invoke("notification_snapshot").catch((e) => `rejected: ${e.message}`),
      sleep(10000).then(() => "no answer within 10 s"),
    ]);
    let notices;
    try {
      notices = JSON.parse(reply).ok.history;
    } catch {
      notices = { unavailable: String(reply) };
    }
    writeFileSync(join(this.artifacts, `${this.name}-notices.json`), `${JSON.stringify(notices, null, 2)}\n`);
  }

  async stop() {
    if (this.wd) {
      await this.keepNotices().catch(() => {
        // a page that is gone keeps nothing to tell
      });
      // A driver whose application no longer answers can keep the quit waiting for good; the process
      // group is ended below either way.
      const quit = this.wd.quit().catch(() => {
        // the application may already be gone
      });
      await Promise.race([quit, sleep(15000)]);
      this.wd = undefined;
    }
    killGroup(this.driver, "SIGTERM");
    if (!(await ended(this.driver, 3000))) killGroup(this.driver, "SIGKILL");
    // The group took the application and its web processes along; anything of the tree seen earlier
    // that is still there (and still the same program) is ended too.
    for (const { pid, name } of this.seen ?? [])
      if (commandName(pid) === name) {
        try {
          process.kill(pid, "SIGKILL");
        } catch {
          // gone
        }
      }
    if (this.xvfb && this.xvfb.exitCode === null) {
      this.xvfb.kill("SIGTERM");
      if (!(await ended(this.xvfb, 3000))) this.xvfb.kill("SIGKILL");
    }
    // A process that left the group (a web process in a sandbox of its own) can still hold the write
    // end of a pipe of ours, which would keep this test process alive after its last test.
    for (const child of [this.driver, this.xvfb])
      for (const stream of child?.stdio ?? []) stream?.destroy();
    // What the driver, the application and its web processes wrote: the first place to look when a
    // session ended on its own (a crashed web process, an application that quit).
    if (this.driverLog) writeFileSync(join(this.artifacts, `${this.name}-output.log`), this.driverLog);
    if (this.home) rmSync(this.home, { recursive: true, force: true });
  }
}

// What a test does on the page of a session: read a text and wait for one, find a button by its
// words, click a control once it is enabled, at rest and uncovered (the toasts cleared first and
// whenever one covers it), type into a text field as the user's input does, and go to a page or
// control.
export function pageHelpers(s) {
  const text = (css) => s.wd.executeScript(`return document.querySelector(arguments[0])?.textContent ?? null`, css);
  const waitText = (css, predicate, label, limit = 30000) =>
    s.wd.wait(async () => {
      const t = await text(css);
      return t !== null && predicate(t);
    }, limit, label);
  const buttonNamed = (name) => By.xpath(`//button[normalize-space(.)='${name}']`);
  const clearToasts = async () => {
    const snapshot = JSON.parse(await s.invoke("notification_snapshot")).ok;
    for (const n of snapshot.active) await s.invoke("notification_dismiss", { id: n.id });
  };
  const clickWhenEnabled = async (locator, label) => {
    await clearToasts();
    // As long as the finding and the enabling were given before.
    await s.clickReady(locator, label, { limit: 60000, onCovered: clearToasts });
  };
  const typeInto = (box, value) =>
    s.wd.executeScript(
      `const box = arguments[0];
       const proto = box instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
       Object.getOwnPropertyDescriptor(proto, "value").set.call(box, arguments[1]);
       box.dispatchEvent(new Event("input", { bubbles: true }));`,
      box,
      value,
    );
  const goto = (request) =>
    s.wd.executeScript(`window.dispatchEvent(new CustomEvent("vl:goto", { detail: arguments[0] }))`, JSON.stringify(request));
  return { text, waitText, buttonNamed, clearToasts, clickWhenEnabled, typeInto, goto };
}

// Stops the session (a last screenshot first) and fails when the engine it ran outlived it.
export async function stopCheckingEngine(s) {
  if (s?.wd) await s.screenshot("final").catch(() => {});
  const pid = s ? coreDescriptor(s.dataDir())?.pid : undefined;
  await s?.stop();
  if (pid && processAlive(pid)) {
    process.kill(pid, "SIGKILL");
    assert.fail(`the engine ${pid} outlived the application`);
  }
}

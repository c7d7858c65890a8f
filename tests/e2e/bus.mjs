// A message bus of a run's own (the session bus of the application and its status-menu helper) and
// the status menu as a desktop panel reads it there: the menu the status item exports over
// com.canonical.dbusmenu, its layout read with GetLayout, its items chosen with Event "clicked".
// Everything goes through gdbus, whose printed replies are read back here.
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ended, killGroup, processTree } from "./harness.mjs";

const MENU_INTERFACE = "com.canonical.dbusmenu";

// Starts a dbus-daemon of its own in a temporary directory; answers its address and its end.
export async function startBus() {
  const dir = mkdtempSync(join(tmpdir(), "velmoran-e2e-bus-"));
  const child = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1", `--address=unix:path=${join(dir, "bus")}`], {
    detached: true,
    stdio: ["ignore", "pipe", "ignore"],
  });
  const address = await new Promise((resolve, reject) => {
    let text = "";
    child.stdout.on("data", (d) => {
      text += d;
      if (text.includes("\n")) resolve(text.trim());
    });
    child.once("exit", (code) => reject(new Error(`dbus-daemon ended (${code})`)));
    child.once("error", reject);
  });
  return {
    address,
    async stop() {
      killGroup(child, "SIGTERM");
      if (!(await ended(child, 3000))) killGroup(child, "SIGKILL");
      child.stdout.destroy();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// gdbus on the bus at `address`; answers what it printed. A node submenu of 17,000 rows is a reply
// of a few megabytes.
export function gdbus(address, args) {
  return execFileSync("gdbus", args, {
    env: { PATH: process.env.PATH, LANG: "C.UTF-8", DBUS_SESSION_BUS_ADDRESS: address },
    encoding: "utf8",
    maxBuffer: 256 * 1024 * 1024,
    timeout: 30000,
  });
}

// A value as gdbus prints it (the text form of GLib's variants): tuples and arrays as arrays,
// dictionaries as objects, a variant as its value.
export function parseVariant(text) {
  let at = 0;
  const fail = (what) => {
    throw new Error(`${what} at ${at} of the reply: ${text.slice(Math.max(0, at - 40), at + 40)}`);
  };
  const blank = () => {
    while (/\s/.test(text[at] ?? "")) at += 1;
  };
  const expect = (c) => {
    blank();
    if (text[at] !== c) fail(`no ${c}`);
    at += 1;
  };
  // The items up to `close`, separated by commas (a tuple of one ends in a comma).
  const items = (close, one) => {
    const out = [];
    blank();
    while (text[at] !== close) {
      out.push(one());
      blank();
      if (text[at] === ",") at += 1;
      else if (text[at] !== close) fail(`no , or ${close}`);
      blank();
    }
    at += 1;
    return out;
  };
  const ESCAPES = { n: "\n", t: "\t", r: "\r", f: "\f", v: "\v", a: "\x07", b: "\b" };
  const string = () => {
    const quote = text[at++];
    let out = "";
    while (text[at] !== quote) {
      if (at >= text.length) fail("an unended string");
      let c = text[at++];
      if (c === "\\") {
        c = text[at++];
        if (c === "u" || c === "U") {
          const n = c === "u" ? 4 : 8;
          c = String.fromCodePoint(parseInt(text.slice(at, at + n), 16));
          at += n;
        } else c = ESCAPES[c] ?? c;
      }
      out += c;
    }
    at += 1;
    return out;
  };
  const value = () => {
    blank();
    // A type annotation ("uint32 3", "@av []") says nothing the value does not.
    const typed = /^(@\S+|byte|int16|uint16|int32|uint32|int64|uint64|handle|double|objectpath|signature)\s+/.exec(text.slice(at, at + 24));
    if (typed) at += typed[0].length;
    const c = text[at];
    if (c === "(") return (at++, items(")", value));
    if (c === "[") return (at++, items("]", value));
    if (c === "<") {
      at += 1;
      const inner = value();
      expect(">");
      return inner;
    }
    if (c === "{") {
      at += 1;
      return Object.fromEntries(
        items("}", () => {
          const key = value();
          expect(":");
          return [key, value()];
        }),
      );
    }
    if (c === "'" || c === '"') return string();
    const word = /^(true|false|-?[\d.]+(e[-+]?\d+)?)/.exec(text.slice(at, at + 32));
    if (!word) fail("no value");
    at += word[0].length;
    return word[0] === "true" ? true : word[0] === "false" ? false : Number(word[0]);
  };
  const out = value();
  blank();
  if (at !== text.length) fail("more after the value");
  return out;
}

// A method call on the bus; answers the reply's values.
export function call(address, dest, path, method, ...args) {
  return parseVariant(gdbus(address, ["call", "--session", "--dest", dest, "--object-path", path, "--method", method, "--", ...args]));
}

const callBus = (address, method, ...args) =>
  call(address, "org.freedesktop.DBus", "/org/freedesktop/DBus", `org.freedesktop.DBus.${method}`, ...args);

// One item of a read layout: its id, what a panel shows of it, and its children when they were read.
function item([id, props, children]) {
  return {
    id,
    separator: props.type === "separator",
    label: props.label ?? "",
    enabled: props.enabled ?? true,
    // null: no check state
    checked: props["toggle-type"] === "checkmark" ? props["toggle-state"] === 1 : null,
    submenu: props["children-display"] === "submenu",
    items: children.map(item),
  };
}

// The status menu that the status-menu helper of `session` exports (or the application itself,
// once the status item has come back into it). Null from `find` while none is exported yet.
export class StatusMenu {
  static find(address, session) {
    const owners = new Set(
      processTree(session.appPid).filter((pid) => {
        try {
          return readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").includes("--velmoran-native-tray");
        } catch {
          return false;
        }
      }),
    );
    owners.add(session.appPid);
    for (const name of callBus(address, "ListNames")[0].filter((n) => n.startsWith(":"))) {
      let path;
      try {
        if (!owners.has(callBus(address, "GetConnectionUnixProcessID", name)[0])) continue;
        const tree = gdbus(address, ["introspect", "--session", "--dest", name, "--object-path", "/", "--recurse"]);
        // The first item of a process exports its menu at /com/norvale/velmoran/Menu, the n-th at .../Menu/n.
        path = /node (\/com\/norvale\/velmoran\/Menu(?:\/\d+)?) \{/.exec(tree)?.[1];
      } catch {
        continue; // a connection that left meanwhile (gdbus's own among them)
      }
      if (path) return new StatusMenu(address, name, path);
    }
    return null;
  }

  constructor(address, name, path) {
    Object.assign(this, { address, name, path });
  }

  call(method, ...args) {
    return call(this.address, this.name, this.path, `${MENU_INTERFACE}.${method}`, ...args);
  }

  // The menu `id` (0: the top-level menu) with its items `depth` levels down (-1: all of them).
  layout(id = 0, depth = 1) {
    const [revision, root] = this.call("GetLayout", String(id), String(depth), "@as []");
    return { revision, ...item(root) };
  }

  // As a panel tells it: the menu `id` was shown, an item of it chosen, the menu hidden.
  opened(id) {
    this.call("AboutToShow", String(id));
    this.event(id, "opened");
  }
  closed(id) {
    this.event(id, "closed");
  }
  event(id, name) {
    this.call("Event", String(id), name, '<"">', "0");
  }
}

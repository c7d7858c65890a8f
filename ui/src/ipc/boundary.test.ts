import { describe, expect, it } from "vitest";

// The page API is reached only through the typed modules of this folder: a raw
// invoke or listen elsewhere would bypass the client's argument keys and the
// logging of failures.
const sources = import.meta.glob<string>(["/src/**/*.{ts,tsx}", "!/src/**/*.test.{ts,tsx}"], {
  query: "?raw",
  import: "default",
  eager: true,
});

const TYPED_HOMES = ["/src/ipc/client.ts", "/src/ipc/diagLog.ts"];
const BRIDGE = "/src/ipc/bridge.ts";
const TEST_DOUBLE = "/src/ipc/testing.ts";

const importsBridge = (text: string) => /from\s+["'][^"']*\/bridge["']/.test(text);

describe("IPC boundary", () => {
  it("sees the UI's sources", () => {
    expect(Object.keys(sources)).toEqual(expect.arrayContaining([...TYPED_HOMES, BRIDGE, "/src/shell/App.tsx"]));
  });

  it("leaves the page API to the typed client and the native log", () => {
    const offenders = Object.entries(sources)
      .filter(([path]) => path !== BRIDGE && path !== TEST_DOUBLE && !TYPED_HOMES.includes(path))
      .filter(([, text]) => importsBridge(text))
      .map(([path]) => path);
    expect(offenders).toEqual([]);
  });
});

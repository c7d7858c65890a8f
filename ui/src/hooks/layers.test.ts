import { describe, expect, it } from "vitest";

// The pages compose the hooks and the kit, never the other way round: a hook or a kit component
// that imports from a page ties the shared layer to one page's model.
const sources = import.meta.glob<string>(
  ["/src/hooks/**/*.{ts,tsx}", "/src/kit/**/*.{ts,tsx}", "!/src/**/*.test.{ts,tsx}"],
  {
    query: "?raw",
    import: "default",
    eager: true,
  },
);

/** The modules a source imports (static, side-effect and dynamic imports), resolved against its path. */
function importedPaths(path: string, text: string): string[] {
  const specifiers = [...text.matchAll(/(?:\bfrom\s*|\bimport\s*\(?\s*)["']([^"']+)["']/g)].map((m) => m[1]!);
  return specifiers.map((s) => (s.startsWith(".") ? new URL(s, `file://${path}`).pathname : s));
}

describe("layers of the page", () => {
  it("sees the hooks and the kit", () => {
    expect(Object.keys(sources)).toEqual(expect.arrayContaining(["/src/hooks/useProxyGroups.ts", "/src/kit/index.ts"]));
  });

  it("resolves a page's module however the path to it is written", () => {
    const text =
      'import { a } from "../pages/x/model";\nimport "../../pages/y.css";\nconst m = import("/src/pages/z");';
    expect(importedPaths("/src/hooks/sub/h.ts", text)).toEqual([
      "/src/hooks/pages/x/model",
      "/src/pages/y.css",
      "/src/pages/z",
    ]);
  });

  it("keeps the hooks and the kit free of imports from the pages", () => {
    const offenders = Object.entries(sources).flatMap(([path, text]) =>
      importedPaths(path, text)
        .filter((p) => p.startsWith("/src/pages/"))
        .map((p) => `${path} imports ${p}`),
    );
    expect(offenders).toEqual([]);
  });
});

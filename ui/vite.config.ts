import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { availableParallelism } from "node:os";
import { fileURLToPath } from "node:url";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The skeleton in index.html is the window's first frame: the built page does not load its style
// sheet and script bundle itself (a parser-inserted module holds the page's load, and with it the
// first paint, until the bundle has run). Their tags become meta elements that the page's entry
// loader reads once the skeleton is on screen. The development server keeps the plain module tag.
export function entryAfterFirstFrame(html: string): string {
  const script = /<script type="module" crossorigin src="([^"]+)"><\/script>\s*/;
  const style = /<link rel="stylesheet" crossorigin href="([^"]+)">\s*/;
  const s = html.match(script);
  if (!s) throw new Error("the built entry page has no module script");
  let out = html.replace(script, "");
  const metas = [`<meta name="vl-entry-script" content="${s[1]}">`];
  const c = out.match(style);
  if (c) {
    out = out.replace(style, "");
    metas.push(`<meta name="vl-entry-style" content="${c[1]}">`);
  }
  if (script.test(out) || style.test(out)) throw new Error("the built entry page has more than one entry tag");
  return out.replace(/\s*<\/head>/, `\n    ${metas.join("\n    ")}\n  </head>`);
}

// The reset of the utility framework applies to every element and to its ::before and ::after. A
// rule that matches every element's ::before or ::after makes the engine work out the style of both
// for every element it styles, whether or not they are drawn: a third of the style time of a list
// row that scrolls into view. Only two of the UI's elements draw a pseudo-element (the segmented
// control's thumb and the switch's knob), both placed with an explicit size and no padding or
// border of their own, so the reset keeps to the elements.
const pseudoReset = /\*,\s*:{1,2}after,\s*:{1,2}before,\s*::backdrop\s*\{/g;

export function resetWithoutPseudoElements(css: string): string {
  const found = css.match(pseudoReset)?.length ?? 0;
  if (found !== 1) throw new Error(`the built style sheet has ${found} resets of every ::before and ::after, not 1`);
  return css.replace(pseudoReset, "*,::backdrop{");
}

const resetElementsOnly: Plugin = {
  name: "velmoran-reset-elements-only",
  apply: "build",
  enforce: "post",
  generateBundle(_options, bundle) {
    for (const file of Object.values(bundle))
      if (file.type === "asset" && file.fileName.endsWith(".css"))
        file.source = resetWithoutPseudoElements(String(file.source));
  },
};

const ownScript = new RegExp(
  `^${fileURLToPath(new URL("./src/", import.meta.url)).replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}.*\\.[jt]sx?$`,
);

// The flag images are the flag-icons package's, under its MIT licence: its text travels with the
// images, taken from the installed package at every build so that it follows the package's version.
// No page refers to it.
const flagLicence: Plugin = {
  name: "velmoran-flag-licence",
  apply: "build",
  generateBundle() {
    this.emitFile({
      type: "asset",
      fileName: "third-party/flag-icons-LICENSE.txt",
      source: readFileSync(createRequire(import.meta.url).resolve("flag-icons/LICENSE")),
    });
  },
};

const deferEntry: Plugin = {
  name: "velmoran-entry-after-first-frame",
  apply: "build",
  transformIndexHtml: { order: "post", handler: entryAfterFirstFrame },
};

// The build output is packed into the executable by the native asset packer: the entry script
// with the frame and the Overview, one script chunk per other page (and what only such pages
// share), one style sheet, absolute "/assets/" keys, and assets under 4 KiB inlined as data URLs
// (the page policy admits "data:" images).
//
// Scripts are written in ASCII only, other characters as escapes: the web process keeps the text
// of every script it has run, as 16-bit characters once a single one lies outside Latin-1 (the
// Chinese text table does), as bytes otherwise.
export default defineConfig({
  base: "/",
  plugins: [react(), tailwindcss(), deferEntry, resetElementsOnly, flagLicence],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 4096,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    rollupOptions: {
      // The UI's own modules do nothing when loaded but define things, so one that only re-exports
      // (the kit's index) does not pull the pieces that only later pages use into the entry script.
      treeshake: { moduleSideEffects: [{ test: ownScript, sideEffects: false }] },
      output: {
        charset: "ascii",
        // The one style sheet is named after the entry, like the entry script.
        assetFileNames: (asset) =>
          asset.names.some((n) => n.endsWith(".css"))
            ? "assets/index-[hash][extname]"
            : "assets/[name]-[hash][extname]",
      },
    },
  },
  server: { host: "localhost", port: 5173, strictPort: true },
  test: {
    environment: "jsdom",
    // Style sheets stay out of the tests, except as text (?raw) for the tests of their rules.
    css: { include: [/\.css\?raw$/] },
    include: ["src/**/*.test.{ts,tsx}"],
    // A test fails when it writes to console.error or console.warn without saying it expects to.
    setupFiles: ["src/testing/setup.ts"],
    // A per-test limit only names a test that hangs; it must not measure speed. The
    // default 5 s is tripped by the first render of a file on a loaded machine.
    testTimeout: 60_000,
    hookTimeout: 60_000,
    teardownTimeout: 60_000,
    // Vitest gives a starting worker a fixed 90 s, which is not configurable; with a worker for
    // every core starting at once on a machine loaded many times over, one of them missed it. Fewer
    // workers start in time, and the suite runs beside other tests under ctest anyway.
    maxWorkers: Math.min(3, Math.max(1, availableParallelism() - 1)),
  },
});

import { availableParallelism } from "node:os";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The build output is packed into the executable by the native asset packer:
// one script bundle, one style sheet, absolute "/assets/" keys, and assets
// under 4 KiB inlined as data URLs (the page policy admits "data:" images).
export default defineConfig({
  base: "/",
  plugins: [react(), tailwindcss()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 4096,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        codeSplitting: false,
        // The one style sheet is named after the entry, like the script bundle.
        assetFileNames: (asset) =>
          asset.names.some((n) => n.endsWith(".css")) ? "assets/index-[hash][extname]" : "assets/[name]-[hash][extname]",
      },
    },
  },
  server: { host: "localhost", port: 5173, strictPort: true },
  test: {
    environment: "jsdom",
    // Style sheets stay out of the tests, except as text (?raw) for the tests of their rules.
    css: { include: [/\.css\?raw$/] },
    include: ["src/**/*.test.{ts,tsx}"],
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

#!/usr/bin/env node
// Builds the web UI into ui/dist and writes there only the files whose bytes changed: the build
// goes to a staging folder first, then every new or changed file is copied over, files the build
// no longer makes are removed, and unchanged files keep their times. The native build packs
// ui/dist into the executable and repacks only when a file in it is newer, so an unchanged UI
// costs nothing there.
//
//   node scripts/build_ui.mjs [stamp]   the optional stamp file is written after a good build
import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const ui = join(root, "ui");
const dist = join(ui, "dist");
const staging = join(ui, "node_modules", ".velmoran-dist-staging");

function files(dir) {
  if (!existsSync(dir)) return [];
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) out.push(...files(path));
    else out.push(path);
  }
  return out;
}

rmSync(staging, { recursive: true, force: true });
execFileSync(join(ui, "node_modules", ".bin", "vite"), ["build", "--outDir", staging, "--emptyOutDir", "--logLevel", "warn"], {
  cwd: ui,
  stdio: "inherit",
});

const built = new Set();
let written = 0;
let removed = 0;
for (const source of files(staging)) {
  const rel = relative(staging, source);
  built.add(rel);
  const target = join(dist, rel);
  const bytes = readFileSync(source);
  if (existsSync(target) && statSync(target).isFile() && readFileSync(target).equals(bytes)) continue;
  mkdirSync(dirname(target), { recursive: true });
  copyFileSync(source, target);
  written += 1;
}
for (const target of files(dist)) {
  if (built.has(relative(dist, target))) continue;
  rmSync(target, { force: true });
  removed += 1;
}
rmSync(staging, { recursive: true, force: true });
console.log(`ui: ${built.size} files built, ${written} written, ${removed} removed`);
if (process.argv[2]) writeFileSync(process.argv[2], "");

#!/usr/bin/env node
// Renders the application's icons and the word mark's glyph from their SVG sources. The PNG, ICO and
// ICNS files are committed; run this after changing resources/icons/icon.svg or
// ui/src/assets/logo-glyph.svg. Needs rsvg-convert (Debian package librsvg2-bin, installed by
// scripts/setup.sh).
//
//   resources/icons/<n>x<n>.png   the icon at 16, 32, 48, 64, 128, 256 and 512 px (window icons,
//                                 the About dialog, the XDG hicolor theme)
//   resources/icons/128x128@2x.png  the 256 px rendition under the package's name for it
//   resources/icons/icon.ico      16, 32, 48 and 256 px
//   resources/icons/icon.icns     16 to 1024 px
//   ui/src/assets/logo-glyph.png  80 px mask of the word mark (20 px at up to four device pixels)
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const icons = join(root, "resources/icons");
const source = join(icons, "icon.svg");
const scratch = mkdtempSync(join(tmpdir(), "velmoran-icons-"));

function render(svg, size) {
  const out = join(scratch, `${size}.png`);
  execFileSync("rsvg-convert", ["--width", String(size), "--height", String(size), "--output", out, svg]);
  return readFileSync(out);
}

// ICO: a directory of entries, each a whole PNG file (Windows Vista and later read PNG entries).
function ico(entries) {
  const header = Buffer.alloc(6);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(entries.length, 4);
  const dir = Buffer.alloc(16 * entries.length);
  let offset = header.length + dir.length;
  entries.forEach(({ size, png }, i) => {
    const at = 16 * i;
    dir.writeUInt8(size >= 256 ? 0 : size, at);
    dir.writeUInt8(size >= 256 ? 0 : size, at + 1);
    dir.writeUInt16LE(1, at + 4); // colour planes
    dir.writeUInt16LE(32, at + 6); // bits per pixel
    dir.writeUInt32LE(png.length, at + 8);
    dir.writeUInt32LE(offset, at + 12);
    offset += png.length;
  });
  return Buffer.concat([header, dir, ...entries.map((e) => e.png)]);
}

// ICNS: "icns", the file length, then typed chunks holding PNG files.
function icns(chunks) {
  const parts = chunks.map(({ type, png }) => {
    const head = Buffer.alloc(8);
    head.write(type, 0, "latin1");
    head.writeUInt32BE(png.length + 8, 4);
    return Buffer.concat([head, png]);
  });
  const head = Buffer.alloc(8);
  head.write("icns", 0, "latin1");
  head.writeUInt32BE(8 + parts.reduce((n, p) => n + p.length, 0), 4);
  return Buffer.concat([head, ...parts]);
}

try {
  const png = new Map();
  for (const size of [16, 32, 48, 64, 128, 256, 512, 1024]) png.set(size, render(source, size));
  for (const size of [16, 32, 48, 64, 128, 256, 512]) writeFileSync(join(icons, `${size}x${size}.png`), png.get(size));
  writeFileSync(join(icons, "128x128@2x.png"), png.get(256));
  writeFileSync(join(icons, "icon.ico"), ico([16, 32, 48, 256].map((size) => ({ size, png: png.get(size) }))));
  writeFileSync(
    join(icons, "icon.icns"),
    icns([
      ["icp4", 16],
      ["icp5", 32],
      ["icp6", 64],
      ["ic07", 128],
      ["ic08", 256],
      ["ic09", 512],
      ["ic10", 1024],
      ["ic11", 32],
      ["ic12", 64],
      ["ic13", 256],
      ["ic14", 512],
    ].map(([type, size]) => ({ type, png: png.get(size) }))),
  );
  writeFileSync(join(root, "ui/src/assets/logo-glyph.png"), render(join(root, "ui/src/assets/logo-glyph.svg"), 80));
} finally {
  rmSync(scratch, { recursive: true, force: true });
}

import { describe, expect, it } from "vitest";
import { nodePlainText, splitFlags, type NamePart } from "./flags";
import { formatBytes, formatElapsed, parsePort } from "./format";

const KiB = 1024;
describe("formatBytes", () => {
  it.each<[number | null | undefined, string]>([
    [null, "—"],
    [undefined, "—"],
    [-1, "—"],
    [NaN, "—"],
    [Infinity, "—"],
    [0, "0 B"],
    [0.5, "0.5 B"],
    [512, "512.0 B"],
    [1023, "1023.0 B"],
    [1023.97, "1.0 KB"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [KiB ** 2, "1.0 MB"],
    [KiB ** 2 - 1, "1.0 MB"],
    [KiB ** 3 - 1, "1.0 GB"],
    [KiB ** 4 - 1, "1.0 TB"],
    [1.25 * KiB ** 3, "1.3 GB"],
    [2 * KiB ** 5, "2048.0 TB"],
  ])("%s -> %s", (value, text) => {
    expect(formatBytes(value)).toBe(text);
  });
});

describe("formatElapsed", () => {
  const s = 1000;
  const m = 60 * s;
  const h = 60 * m;
  it.each<[number | null | undefined, string]>([
    [null, "—"],
    [-5, "—"],
    [NaN, "—"],
    [0, "0ms"],
    [999.9, "999ms"],
    [1000, "1s"],
    [59 * s + 999, "59s"],
    [61 * s, "1m01s"],
    [59 * m + 59 * s, "59m59s"],
    [h, "1h 0m"],
    [23 * h + 59 * m, "23h 59m"],
    [25 * h, "1d 1h"],
    [24 * h + h + m + s, "1d 1h"],
  ])("%s -> %s", (value, text) => {
    expect(formatElapsed(value)).toBe(text);
  });
});

describe("parsePort", () => {
  it.each<[string, number | null]>([
    ["7890", 7890],
    ["  7890 ", 7890],
    ["08080", 8080],
    ["1024", 1024],
    ["65535", 65535],
    ["1023", null],
    ["65536", null],
    ["80a", null],
    ["+8080", null],
    ["-8080", null],
    ["80 80", null],
    ["8080.0", null],
    ["", null],
    ["99999999999999999999", null],
  ])("%j -> %s", (text, port) => {
    expect(parsePort(text)).toBe(port);
  });
});

describe("splitFlags and nodePlainText", () => {
  const JP = "\u{1F1EF}\u{1F1F5}";
  const US = "\u{1F1FA}\u{1F1F8}";
  it.each<[string, NamePart[], string]>([
    [`${JP} | Tokyo 01`, [{ region: "JP" }, { text: "Tokyo 01" }], "[JP] Tokyo 01"],
    [`${JP}\uFE0F｜大阪`, [{ region: "JP" }, { text: "大阪" }], "[JP] 大阪"],
    [`Relay ${US}`, [{ text: "Relay " }, { region: "US" }], "Relay [US]"],
    [`${US}${JP} Mix`, [{ region: "US" }, { region: "JP" }, { text: "Mix" }], "[US] [JP] Mix"],
    ["Plain node", [{ text: "Plain node" }], "Plain node"],
    ["", [], ""],
    // A lone regional indicator is no flag.
    ["\u{1F1EF} odd", [{ text: "\u{1F1EF} odd" }], "\u{1F1EF} odd"],
  ])("%j", (name, parts, plain) => {
    expect(splitFlags(name)).toEqual(parts);
    expect(nodePlainText(name)).toBe(plain);
  });
});

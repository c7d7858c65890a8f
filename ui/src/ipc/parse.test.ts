import { describe, expect, it } from "vitest";
import { parseIfString } from "./parse";

describe("parseIfString", () => {
  const obj = { up: 1, down: 2 };
  it.each<[string, unknown, unknown]>([
    ["object text", JSON.stringify(obj), obj],
    ["number text", "42", 42],
    ["quoted text", '"home"', "home"],
    ["null text", "null", null],
    ["bare page name", "proxies", "proxies"],
    ["broken JSON", '{"a":', '{"a":'],
    ["empty text", "", ""],
    ["object value", obj, obj],
    ["number value", 7, 7],
    ["undefined", undefined, undefined],
  ])("%s", (_name, input, expected) => {
    expect(parseIfString(input)).toEqual(expected);
  });
});

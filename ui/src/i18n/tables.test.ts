import { describe, expect, it } from "vitest";
import { en } from "./en";
import { FIXED_TEXTS, KEYS_BY_AREA } from "./tables.fixture";
import { zh } from "./zh";

const expectedKeys = [
  ...KEYS_BY_AREA.flatMap(([area, names]) => names.split(" ").map((n) => `${area}.${n}`)),
  "stats.resumed",
];
const placeholders = (text: string) => [...text.matchAll(/\{([A-Za-z]+)\}/g)].map((m) => m[1]!);

describe("text tables", () => {
  it("hold the same keys, all of those the UI asks for and nothing else", () => {
    expect(expectedKeys).toHaveLength(843);
    expect(Object.keys(zh).sort()).toEqual([...expectedKeys].sort());
    expect(Object.keys(en).sort()).toEqual([...expectedKeys].sort());
  });

  it("write every key as an area and one or two segments", () => {
    for (const key of expectedKeys) expect(key).toMatch(/^[a-z][A-Za-z]*(\.[A-Za-z0-9_]+){1,2}$/);
  });

  it("give each text the same placeholders in both languages, none twice, on 61 keys", () => {
    const withPlaceholders = expectedKeys.filter((k) => placeholders(zh[k]!).length > 0);
    expect(withPlaceholders).toHaveLength(61);
    for (const key of expectedKeys) {
      const z = placeholders(zh[key]!);
      expect({ key, names: placeholders(en[key]!).sort() }).toEqual({ key, names: [...z].sort() });
      expect(new Set(z).size).toBe(z.length);
    }
  });

  it("differ between the languages except for the eight shared texts", () => {
    const shared = expectedKeys.filter((k) => zh[k] === en[k]).sort();
    expect(shared).toEqual(
      [
        "dnsprobe.domainPlaceholder",
        "dnsprobe.ms",
        "dnsprobe.ttl",
        "proxies.untested",
        "ov.kindMerge",
        "dns.upstreamPlaceholder",
        "settings.bypass.placeholder",
        "settings.lang",
      ].sort(),
    );
    expect(zh["settings.bypass.placeholder"]!.split("\n")).toHaveLength(3);
  });

  it.each(FIXED_TEXTS)("%s keeps its fixed wording", (key, zhText, enText) => {
    expect([zh[key], en[key]]).toEqual([zhText, enText]);
  });
});

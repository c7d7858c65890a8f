import { describe, expect, it } from "vitest";
import { rules } from "./sheetRules";

const sheets = import.meta.glob<string>("../**/*.css", { query: "?raw", import: "default", eager: true });

// A selector whose ::before or ::after hangs on no class, id or attribute of its own ("*::after",
// "::before", "div > ::after") matches a pseudo-element of nearly every element, and the engine
// then works out both pseudo-element styles for every element it styles.
const everyPseudo = /(^|[\s>+~(]|\*)::?(before|after)\b/;

describe("the UI's style sheets", () => {
  it("match ::before and ::after only on elements they name", () => {
    expect(Object.keys(sheets).length).toBeGreaterThan(5);
    const offenders = Object.entries(sheets).flatMap(([file, css]) =>
      rules(css)
        .map((r) => r.selector)
        .filter((selector) => everyPseudo.test(selector))
        .map((selector) => `${file}: ${selector}`),
    );
    expect(offenders).toEqual([]);
  });

  it("the check finds such a selector", () => {
    const found = rules("*, *::before, ::after, .a > ::before, .b::after, :is(x)::before {}").map((r) => r.selector);
    expect(found.filter((s) => everyPseudo.test(s))).toEqual(["*::before", "::after", ".a > ::before"]);
  });
});

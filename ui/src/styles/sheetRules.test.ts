import { describe, expect, it } from "vitest";
import { rules } from "./sheetRules";

describe("the style rules of a sheet's text", () => {
  it("reads a rule the same however its selector list and values run over lines", () => {
    const oneLine = ':is(button, [role="button"]):focus-visible, .a .b { outline: 2px solid var(--x); gap: 1px }';
    const overLines = `:is(
  button,
  [role="button"]
):focus-visible,
.a
  .b {
  outline:
    2px solid var(--x);
  gap: 1px;
}`;
    const seen = (css: string) => rules(css).map((r) => [r.selector, Object.fromEntries(r.declarations)]);
    expect(seen(overLines)).toEqual(seen(oneLine));
    expect(seen(oneLine)).toEqual([
      [':is(button, [role="button"]):focus-visible', { outline: "2px solid var(--x)", gap: "1px" }],
      [".a .b", { outline: "2px solid var(--x)", gap: "1px" }],
    ]);
  });
});

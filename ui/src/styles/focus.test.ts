import { describe, expect, it } from "vitest";
import notices from "../notices/notices.css?raw";
import frame from "./frame.css?raw";
import global from "./global.css?raw";
import kit from "./kit.css?raw";
import overlays from "./overlays.css?raw";
import shared from "./shared.css?raw";
import { rules, type Rule } from "./sheetRules";

const all = [global, kit, overlays, shared, frame, notices].flatMap(rules);
const removesOutline = (r: Rule) => /^(none|0)\b/.test(r.declarations.get("outline") ?? "");
const drawsRing = (r: Rule) =>
  r.declarations.get("border-color") === "var(--vl-accent)" ||
  /var\(--vl-shadow-focus/.test(r.declarations.get("box-shadow") ?? "") ||
  /^2px solid var\(--vl-accent\)/.test(r.declarations.get("outline") ?? "");

// Controls whose ring their frame draws: the search field's bare input sits in a
// frame that shows the ring while anything inside it has the focus.
const RING_OF_FRAME: Record<string, string> = {
  ".vl-input-inner:focus-visible": ".vl-input-shell:focus-within",
};

describe("keyboard focus rules of the kit and the frame", () => {
  it("every element the keyboard reaches gets the 2 px accent ring from the document's own rule", () => {
    const ring = all.find((r) => r.selector.endsWith(":focus-visible") && r.selector.startsWith(":is(button"));
    expect(ring?.declarations.get("outline")).toBe("2px solid var(--vl-accent)");
    for (const kind of ["button", "a", "input", "select", "textarea", "summary", '[role="button"]', "[tabindex]"]) {
      expect(ring!.selector).toContain(kind);
    }
    // Weak enough for the kit's own offsets (a class and a pseudo-class) to win by order.
    expect(ring!.selector).toContain(':where([tabindex]:not([tabindex="-1"]))');
  });

  it("no keyboard-focus rule takes the outline away without drawing a ring in its place", () => {
    const withoutOutline = all.filter((r) => /:focus-visible|:focus-within/.test(r.selector) && removesOutline(r));
    expect(withoutOutline.map((r) => r.selector)).toContain(".vl-select-trigger:focus-visible");
    const offenders = withoutOutline
      .filter((r) => !drawsRing(r))
      .filter((r) => {
        const frameSelector = RING_OF_FRAME[r.selector];
        return !frameSelector || !all.some((f) => f.selector === frameSelector && drawsRing(f));
      })
      .map((r) => r.selector);
    expect(offenders).toEqual([]);
  });

  it("a pointer-focus rule without outline is always paired with a keyboard-focus ring", () => {
    const unpaired = all
      .filter((r) => /:focus(?![-\w])/.test(r.selector) && removesOutline(r))
      .filter((r) => {
        const visible = r.selector.replace(/:focus(?![-\w])/, ":focus-visible");
        return !all.some((v) => v.selector === visible && drawsRing(v));
      })
      .map((r) => r.selector);
    expect(unpaired).toEqual([]);
  });
});

/** The style rules of a sheet's text, for the tests of the UI's own rules. */

export interface Rule {
  selector: string;
  declarations: Map<string, string>;
}

/** The style rules of a sheet, one per selector of a list; at-rule wrappers are dropped. */
export function rules(css: string): Rule[] {
  const out: Rule[] = [];
  const text = css.replace(/\/\*[\s\S]*?\*\//g, "");
  for (const [, selectors, body] of text.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    const declarations = new Map<string, string>();
    for (const part of body!.split(";")) {
      const colon = part.indexOf(":");
      if (colon > 0) declarations.set(part.slice(0, colon).trim(), part.slice(colon + 1).trim());
    }
    // Split on commas outside parentheses (":is(a, b)" stays whole).
    let depth = 0;
    let start = 0;
    const list = selectors!.trim();
    for (let i = 0; i <= list.length; ++i) {
      const c = list[i];
      if (c === "(") depth += 1;
      else if (c === ")") depth -= 1;
      else if ((c === "," && depth === 0) || i === list.length) {
        out.push({ selector: list.slice(start, i).trim(), declarations });
        start = i + 1;
      }
    }
  }
  return out;
}

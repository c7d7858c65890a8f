/** The style rules of a sheet's text, for the tests of the UI's own rules. */

export interface Rule {
  selector: string;
  declarations: Map<string, string>;
}

// A selector or a value as one line: its text however the sheet lays it out over lines (a long
// selector list inside ":is(" may run over several).
const oneLine = (text: string) => text.replace(/\s+/g, " ").replace(/\(\s/g, "(").replace(/\s\)/g, ")").trim();

/** The style rules of a sheet, one per selector of a list; at-rule wrappers are dropped. */
export function rules(css: string): Rule[] {
  const out: Rule[] = [];
  const text = css.replace(/\/\*[\s\S]*?\*\//g, "");
  for (const [, selectors, body] of text.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    const declarations = new Map<string, string>();
    for (const part of body!.split(";")) {
      const colon = part.indexOf(":");
      if (colon > 0) declarations.set(part.slice(0, colon).trim(), oneLine(part.slice(colon + 1)));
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
        out.push({ selector: oneLine(list.slice(start, i)), declarations });
        start = i + 1;
      }
    }
  }
  return out;
}

export type NamePart = { text: string } | { region: string };

const RI_FIRST = 0x1f1e6;
const RI_LAST = 0x1f1ff;
const isRegionalIndicator = (cp: number | undefined) => cp !== undefined && cp >= RI_FIRST && cp <= RI_LAST;
const letter = (cp: number) => String.fromCharCode(0x41 + cp - RI_FIRST);
const isSeparator = (ch: string) => ch === "|" || ch === "｜" || /^\s$/u.test(ch);

/** Splits a node name at its flag emoji (pairs of regional indicators) into text and region parts. */
export function splitFlags(text: string): NamePart[] {
  const chars = Array.from(text);
  const parts: NamePart[] = [];
  let pending = "";
  let i = 0;
  while (i < chars.length) {
    const a = chars[i]!.codePointAt(0);
    const b = chars[i + 1]?.codePointAt(0);
    if (isRegionalIndicator(a) && isRegionalIndicator(b)) {
      if (pending) parts.push({ text: pending });
      pending = "";
      parts.push({ region: letter(a!) + letter(b!) });
      i += 2;
      if (chars[i] === "\uFE0F") i += 1;
      while (i < chars.length && isSeparator(chars[i]!)) i += 1;
      continue;
    }
    pending += chars[i];
    i += 1;
  }
  if (pending) parts.push({ text: pending });
  return parts;
}

/** The node name with every flag written as its code in brackets, for tooltips and accessible names. */
export function nodePlainText(text: string): string {
  return splitFlags(text)
    .map((part) => ("region" in part ? `[${part.region}] ` : part.text))
    .join("")
    .trimEnd();
}

/** The node name's text without its flags, where no flag is drawn. */
export function nodeTextOnly(text: string): string {
  return splitFlags(text)
    .map((part) => ("text" in part ? part.text : ""))
    .join("");
}

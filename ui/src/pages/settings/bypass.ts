// The user's bypass entries as the editor reads them from its text field, with the
// same limits as the native check, so that most invalid input is flagged before
// anything is sent.

export const BYPASS_MAX_ENTRIES = 128;
export const BYPASS_MAX_LENGTH = 253;

const SEPARATORS = /[\r\n,，;；]+/;
const ENTRY = /^[A-Za-z0-9._\-:*[\]/]+$/;
const LOCAL = "<local>";

const isLocal = (entry: string) => entry.toLowerCase() === LOCAL;

/**
 * The entries of a text: pieces between line breaks, commas and semicolons (ASCII
 * and full-width), trimmed, empty ones dropped, "<local>" in any case written
 * "<local>", and of pieces equal but for letter case only the first kept in place.
 */
export function parseBypassText(text: string): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const raw of text.split(SEPARATORS)) {
    const piece = raw.trim();
    if (!piece) continue;
    const entry = isLocal(piece) ? LOCAL : piece;
    const key = entry.toLowerCase();
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(entry);
  }
  return out;
}

/** A saved list as the field shows it: one entry per line. */
export function bypassText(entries: readonly string[]): string {
  return entries.join("\n");
}

/** The same entries in the same order, compared exactly. */
export function sameEntries(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((entry, i) => entry === b[i]);
}

export interface BypassRefusal {
  key: string;
  values: Record<string, string | number>;
}

/** The first limit the list breaks, as a text key with its values; null when it keeps them all. */
export function checkBypassList(entries: readonly string[]): BypassRefusal | null {
  if (entries.length > BYPASS_MAX_ENTRIES)
    return { key: "settings.bypass.errTooMany", values: { max: BYPASS_MAX_ENTRIES } };
  for (const entry of entries) {
    if (entry.length > BYPASS_MAX_LENGTH)
      return { key: "settings.bypass.errTooLong", values: { max: BYPASS_MAX_LENGTH } };
    if (isLocal(entry)) continue;
    if (entry.startsWith("-") || entry.toLowerCase() === "empty" || !ENTRY.test(entry)) {
      return { key: "settings.bypass.errInvalid", values: { value: entry } };
    }
  }
  return null;
}

/** Joins class names, skipping empty ones; the caller's `className` always comes last. */
export function cx(...names: (string | false | null | undefined)[]): string {
  return names.filter(Boolean).join(" ");
}

/** A present-only state attribute: "" while the state holds, absent otherwise. */
export function flag(on: boolean): "" | undefined {
  return on ? "" : undefined;
}

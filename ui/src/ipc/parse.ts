/** Turns a JSON text payload into its value; other values (and text that is not JSON) pass through. Never throws. */
export function parseIfString(value: unknown): unknown {
  if (typeof value !== "string") return value;
  try {
    return JSON.parse(value) as unknown;
  } catch {
    return value;
  }
}

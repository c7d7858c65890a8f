const BYTE_UNITS = ["B", "KB", "MB", "GB", "TB"] as const;

/** Size (or, with "/s" appended by the caller, rate) with one decimal in binary units. */
export function formatBytes(value: number | null | undefined): string {
  if (value == null || !Number.isFinite(value) || value < 0) return "—";
  if (value === 0) return "0 B";
  let k = 0;
  while (k < BYTE_UNITS.length - 1 && value >= 1024 ** (k + 1)) k += 1;
  // Choose the unit after rounding, so that 1024^3 - 1 reads "1.0 GB", not "1024.0 MB".
  if (k < BYTE_UNITS.length - 1 && Number((value / 1024 ** k).toFixed(1)) >= 1024) k += 1;
  return `${(value / 1024 ** k).toFixed(1)} ${BYTE_UNITS[k]}`;
}

const pad2 = (n: number) => String(n).padStart(2, "0");

/** Duration in milliseconds as "999ms", "59s", "1m01s", "1h 0m" or "1d 1h". */
export function formatElapsed(ms: number | null | undefined): string {
  if (ms == null || !Number.isFinite(ms) || ms < 0) return "—";
  if (ms < 1000) return `${Math.floor(ms)}ms`;
  const s = Math.floor(ms / 1000);
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}m${pad2(s % 60)}s`;
  const h = Math.floor(m / 60);
  if (h < 24) return `${h}h ${m % 60}m`;
  return `${Math.floor(h / 24)}d ${h % 24}h`;
}

/** A port typed by the user: decimal digits only, 1024 to 65535; otherwise null. */
export function parsePort(text: string): number | null {
  const digits = text.trim();
  if (!/^[0-9]+$/.test(digits)) return null;
  const port = Number(digits);
  if (!Number.isSafeInteger(port) || port < 1024 || port > 65535) return null;
  return port;
}

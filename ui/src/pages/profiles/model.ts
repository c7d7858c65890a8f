// What the configuration sources views read from the native side, and the small
// rules by which they show it.
import type { Lookup } from "../../i18n";
export type {
  TrafficInfo,
  Profile,
  NodeChanges,
  ProfileStatus,
  InspectionStatus,
  ImportCapability,
  ImportInspection,
} from "../../ipc/types";
import type { TrafficInfo, Profile } from "../../ipc/types";

/** The profile the card shows: the selected one, else the active one, else the first. */
export function shownProfile(profiles: readonly Profile[], selectedId: string | null, activeId: string | null) {
  return profiles.find((p) => p.id === selectedId) ?? profiles.find((p) => p.id === activeId) ?? profiles[0] ?? null;
}

/** The age of a time in Unix seconds: "—", just now, minutes, hours, or the local date. */
export function formatAge(t: Lookup, seconds: number | null | undefined, nowMs = Date.now()): string {
  if (!seconds) return "—";
  const age = Math.max(0, nowMs / 1000 - seconds);
  if (age < 60) return t("profiles.justNow");
  if (age < 3600) return t("profiles.minAgo", { n: Math.floor(age / 60) });
  if (age < 86400) return t("profiles.hourAgo", { n: Math.floor(age / 3600) });
  return new Date(seconds * 1000).toLocaleDateString();
}

/** A time in Unix seconds as a local date and time, or "—". */
export function formatDateTime(seconds: number | null | undefined): string {
  if (!seconds) return "—";
  return new Date(seconds * 1000).toLocaleString();
}

const UNITS = ["B", "KB", "MB", "GB", "TB"] as const;

/** A byte amount with one decimal in the largest unit (steps of 1024, at most TB) that keeps it at 1 or more. */
export function formatAmount(bytes: number): string {
  if (!(bytes > 0)) return "0 B";
  let unit = 0;
  while (unit < UNITS.length - 1 && bytes >= 1024 ** (unit + 1)) unit += 1;
  return `${(bytes / 1024 ** unit).toFixed(1)} ${UNITS[unit]}`;
}

/** The used share of the quota in percent, at most 100; none without a quota. */
export function usageShare(traffic: TrafficInfo | null | undefined): number | null {
  if (!traffic || !(traffic.total > 0)) return null;
  return Math.min(100, ((traffic.upload + traffic.download) / traffic.total) * 100);
}

/** A file name without everything from its last "." on. */
export function fileStem(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? name : name.slice(0, dot);
}

export const FIRST_CONNECTION_KEY = "velmoran:first-connection";
export const PROFILE_SWITCHED_EVENT = "vl:profile-switched";

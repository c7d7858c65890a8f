/** Diagnostic check ids in diagnosis order; a check's row element is `vl-check-<id>`. */
export const CHECK_IDS = [
  "core_running",
  "controller",
  "config_renders",
  "listener",
  "sysproxy",
  "proxied_traffic",
  "dns_direct",
] as const;
export type CheckId = (typeof CHECK_IDS)[number];

import { CHECK_IDS } from "../pages/diagnostics/checks";

/** Page ids of the main window, in navigation order. */
export const PAGES = [
  "home",
  "proxies",
  "connections",
  "logs",
  "diagnostics",
  "stats",
  "profiles",
  "settings",
] as const;
export type PageId = (typeof PAGES)[number];

export const isPageId = (value: unknown): value is PageId =>
  typeof value === "string" && (PAGES as readonly string[]).includes(value);

/** Element ids a navigation request may ask to focus. */
export const CONTROL_WHITELIST = [
  "mixed-port",
  "vl-port-setting",
  "vl-update-status",
  "vl-setup-tun",
  "vl-core-download",
  "vl-log-search",
  "vl-profile-detail",
  "vl-config-recovery",
  "vl-import-profile",
  "vl-process-rule",
  "vl-user-rule",
  "vl-first-connection",
  "vl-proxy-bypass",
] as const;

export type SettingSection = "general" | "network" | "app";
export type ConfigTab = "sources" | "rules" | "overrides";

export interface NavigationRequest {
  page: PageId;
  profileId?: string;
  settingSection?: SettingSection;
  control?: string;
  checkId?: string;
  source?: string;
}

const SECTION_ALIASES: Readonly<Record<string, SettingSection>> = {
  general: "general",
  network: "network",
  app: "app",
  logs: "app",
  appearance: "general",
};

/**
 * Reads a navigation request: a bare page id or the JSON text of an object.
 * Unknown pages give null; fields outside their whitelist are dropped.
 */
export function parseNavigationRequest(text: unknown): NavigationRequest | null {
  if (typeof text !== "string") return null;
  if (!text.startsWith("{")) return isPageId(text) ? { page: text } : null;
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return null;
  }
  if (raw === null || typeof raw !== "object" || Array.isArray(raw)) return null;
  const fields = raw as Record<string, unknown>;
  if (!isPageId(fields.page)) return null;
  const request: NavigationRequest = { page: fields.page };
  const section = typeof fields.settingSection === "string" ? SECTION_ALIASES[fields.settingSection] : undefined;
  if (section) request.settingSection = section;
  if (typeof fields.profileId === "string") request.profileId = fields.profileId;
  if (typeof fields.source === "string") request.source = fields.source;
  if (typeof fields.control === "string" && (CONTROL_WHITELIST as readonly string[]).includes(fields.control)) {
    request.control = fields.control;
  }
  if (
    typeof fields.checkId === "string" &&
    ((CHECK_IDS as readonly string[]).includes(fields.checkId) || fields.checkId === "first-problem")
  ) {
    request.checkId = fields.checkId;
  }
  return request;
}

/** Asks the App shell to navigate (UI-internal `vl:goto` event). */
export function requestNavigation(request: NavigationRequest): void {
  window.dispatchEvent(new CustomEvent("vl:goto", { detail: JSON.stringify(request) }));
}

/** The page named by `?goto=`, or home. */
export function startPage(search: string): PageId {
  const page = new URLSearchParams(search).get("goto");
  return isPageId(page) ? page : "home";
}

export type Workspace = "home" | "proxies" | "monitor" | "profiles" | "settings";

export const MONITOR_PAGES: readonly PageId[] = ["connections", "logs", "stats", "diagnostics"];

export function workspaceOf(page: PageId): Workspace {
  if (MONITOR_PAGES.includes(page)) return "monitor";
  return page as Exclude<PageId, "connections" | "logs" | "stats" | "diagnostics">;
}

import { useEffect, useState } from "react";
import { initLanguage } from "../i18n";
import { ipcClient, type ThemeChoice } from "../ipc/client";
import { logFailureOf } from "../ipc/diagLog";
import { releaseSubscription } from "../utils/subscriptions";

export const THEME_STORAGE_KEY = "vl-theme";
export const DARK_SCHEME_QUERY = "(prefers-color-scheme: dark)";

export function systemPrefersDark(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia(DARK_SCHEME_QUERY).matches;
}

/** Sets the `dark` class for the choice and remembers it for the first frame of the next load. */
export function applyTheme(choice: ThemeChoice | string): void {
  const dark = choice === "dark" || (choice === "system" && systemPrefersDark());
  document.documentElement.classList.toggle("dark", dark);
  try {
    window.localStorage.setItem(THEME_STORAGE_KEY, choice);
  } catch {
    // Storage refused: the theme still applies for this load.
  }
}

/**
 * Follows the user's theme in this window: the stored choice, every `ui://theme`,
 * and the system scheme while the choice is system (the choice starts as system).
 * Returns the teardown.
 */
export function followTheme(onReadError: (error: unknown) => void = logFailureOf("get_ui_settings")): () => void {
  let choice: ThemeChoice | string = "system";
  const apply = (next: unknown) => {
    if (typeof next !== "string") return;
    choice = next;
    applyTheme(next);
  };
  ipcClient.getUiSettings().then((settings) => apply(settings?.theme), onReadError);
  const registration = ipcClient.onTheme(apply);
  const media = typeof window.matchMedia === "function" ? window.matchMedia(DARK_SCHEME_QUERY) : null;
  const onScheme = () => {
    if (choice === "system") applyTheme("system");
  };
  media?.addEventListener("change", onScheme);
  return () => {
    media?.removeEventListener("change", onScheme);
    releaseSubscription(registration);
  };
}

/**
 * Makes the calling window follow the user's language and theme for as long as
 * the view lives. `onReadError`, taken at mount, hears of a failed read of the
 * stored theme (the failure is logged when none is given).
 */
export function useLanguageAndTheme(onReadError?: (error: unknown) => void): void {
  const [report] = useState(() => onReadError);
  useEffect(() => {
    initLanguage();
    return followTheme(report);
  }, [report]);
}

import type { ThemeChoice } from "../ipc/client";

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

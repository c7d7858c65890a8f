import { useCallback, useSyncExternalStore } from "react";
import { ipcClient } from "../ipc/client";
import { logFailureOf } from "../ipc/diagLog";
import { en } from "./en";
import { zh } from "./zh";

export type TextValues = Readonly<Record<string, string | number>>;
export type Lookup = (key: string, values?: TextValues) => string;

const tables: Readonly<Record<string, Readonly<Record<string, string>>>> = { zh, en };

let current = "zh";
const subscribers = new Set<() => void>();

/** The window's current language tag ("zh" until the user's choice arrives). */
export function currentLanguage(): string {
  return current;
}

/** Makes `tag` current and re-renders every view that looks texts up. */
export function setLanguage(tag: string): void {
  if (tag === current) return;
  current = tag;
  for (const notify of [...subscribers]) notify();
}

/**
 * The text of `key` in the current language, else in Chinese, else the key itself.
 * Each named value replaces the first `{name}` still in the text, in the order given.
 */
export function lookup(key: string, values?: TextValues): string {
  const table = tables[current] ?? zh;
  let text = table[key] ?? zh[key] ?? key;
  if (values) {
    for (const [name, value] of Object.entries(values)) {
      const plain = String(value);
      // A replacer function keeps "$&" and friends in user text literal.
      text = text.replace(`{${name}}`, () => plain);
    }
  }
  return text;
}

function subscribe(notify: () => void): () => void {
  subscribers.add(notify);
  return () => {
    subscribers.delete(notify);
  };
}

/** Subscribes the calling view to language changes and returns the lookup. */
export function useText(): Lookup {
  const language = useSyncExternalStore(subscribe, currentLanguage);
  // A new function per language lets memoised children notice the change: the language is the
  // dependency on purpose, though the function reads it through the table.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  return useCallback<Lookup>((key, values) => lookup(key, values), [language]);
}

let following = false;

/** Starts following the user's language: the stored choice, then every `ui://lang`. Once per window. */
export function initLanguage(): void {
  if (following) return;
  following = true;
  // Either failure leaves the language as it is; the user is told nothing.
  ipcClient.getUiSettings().then((settings) => setLanguage(settings?.lang ?? "zh"), logFailureOf("get_ui_settings"));
  ipcClient
    .onLang((lang) => setLanguage(typeof lang === "string" ? lang : "zh"))
    .catch(logFailureOf("ui://lang subscription"));
}

// The Settings page's changes: one at a time per key, error-only feedback, and the page read
// again after a failure.
import { useCallback, useRef, useState } from "react";
import { notices } from "../../notices/publisher";

const TITLE_KEYS: Record<string, string> = {
  logs: "settings.logsSave",
  retention: "settings.logsRetention",
  "auto-check": "settings.autoCheck",
  "auto-download": "settings.autoDownload",
};

export type SettingChange = <T>(
  key: string,
  label: string,
  call: () => Promise<T>,
  local: (v: T) => void,
) => Promise<void>;

export function useSettingChange(reload: () => void) {
  const [busy, setBusy] = useState<ReadonlySet<string>>(new Set());
  const busyRef = useRef(new Set<string>());
  const reloadRef = useRef(reload);
  reloadRef.current = reload;

  /** Runs `task` unless a change of `key` is under way; the keys under way disable the fields. */
  const single = useCallback(async (key: string, task: () => Promise<void>) => {
    if (busyRef.current.has(key)) return;
    busyRef.current.add(key);
    setBusy(new Set(busyRef.current));
    try {
      await task();
    } finally {
      busyRef.current.delete(key);
      setBusy(new Set(busyRef.current));
    }
  }, []);

  /** One setting change: single flight per key, error-only feedback, everything reloaded after a failure. */
  const change: SettingChange = useCallback(
    (key, label, call, local) =>
      single(key, async () => {
        const r = await notices.run(`setting-${key}`, label, call, undefined, {
          feedback: "error-only",
          titleKey: TITLE_KEYS[key] ?? `settings.${key}`,
        });
        if (r.ok) local(r.value);
        else reloadRef.current();
      }),
    [single],
  );

  return { busy, single, change };
}

import { useEffect, useId, useRef, useState } from "react";
import { ipcClient } from "../../ipc/client";
import { errorText } from "../../ipc/errors";
import { useText } from "../../i18n";
import { Button, SettingRow } from "../../kit";
import { notices } from "../../notices/publisher";
import { bypassText, checkBypassList, parseBypassText, sameEntries, type BypassRefusal } from "./bypass";

const SOURCE = "proxy-bypass";

export interface ProxyBypassEditorProps {
  /** The saved entries as the settings page last loaded them. */
  saved: readonly string[];
  /** Awaited after a save while the editor is still shown: the page reloads its settings. */
  onSaved?: () => Promise<void> | void;
}

/** The free-text editor of the user's extra system-proxy bypass entries. */
export function ProxyBypassEditor({ saved, onSaved }: ProxyBypassEditorProps) {
  const t = useText();
  const errorId = useId();
  const [text, setText] = useState(() => bypassText(saved));
  const [lastSaved, setLastSaved] = useState<readonly string[]>(saved);
  const [refusal, setRefusal] = useState<BypassRefusal | null>(null);
  const [busy, setBusy] = useState(false);
  const mounted = useRef(true);
  const busyRef = useRef(false);
  const latest = useRef({ text, lastSaved });
  latest.current = { text, lastSaved };

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // New saved entries (the page reloaded): follow them unless the user has edits.
  const savedKey = JSON.stringify(saved);
  useEffect(() => {
    const { text: current, lastSaved: known } = latest.current;
    const dirty = !sameEntries(parseBypassText(current), known);
    setLastSaved(saved);
    if (!dirty) {
      setText(bypassText(saved));
      setRefusal(null);
    }
    // Keyed by the entries' text: a new array of the same entries is no change.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [savedKey]);

  const derived = parseBypassText(text);
  const dirty = !sameEntries(derived, lastSaved);

  async function save(entries: string[], clear: boolean) {
    if (busyRef.current) return;
    const found = checkBypassList(entries);
    if (found) {
      setRefusal(found);
      return;
    }
    setRefusal(null);
    busyRef.current = true;
    setBusy(true);
    try {
      const stored = await ipcClient.setProxyBypass(entries);
      const list = Array.isArray(stored) ? stored : entries;
      if (mounted.current) {
        setLastSaved(list);
        setText(bypassText(list));
      }
      void notices.resolve(SOURCE);
      void notices.success(t(clear ? "settings.bypass.cleared" : "settings.bypass.saved"), SOURCE);
      if (mounted.current) await onSaved?.();
    } catch (error) {
      void notices.publish({
        kind: "error",
        titleKey: "settings.bypass.title",
        details: errorText(error),
        source: SOURCE,
        operationId: SOURCE,
        actions: ["diagnostics"],
      });
    } finally {
      busyRef.current = false;
      if (mounted.current) setBusy(false);
    }
  }

  return (
    <div className="vl-proxy-bypass">
      <SettingRow label={t("settings.bypass.title")} hint={t("settings.bypass.hint")} />
      <div className="vl-proxy-bypass-body">
        <textarea
          className="vl-input vl-proxy-bypass-input vl-selectable"
          rows={3}
          spellCheck={false}
          aria-label={t("settings.bypass.title")}
          placeholder={t("settings.bypass.placeholder")}
          disabled={busy}
          value={text}
          aria-invalid={refusal ? true : undefined}
          aria-describedby={refusal ? errorId : undefined}
          onChange={(event) => {
            setText(event.target.value);
            setRefusal(null);
          }}
        />
        {refusal && (
          <p id={errorId} className="vl-field-error" role="alert">
            {t(refusal.key, refusal.values)}
          </p>
        )}
        <div className="vl-proxy-bypass-foot">
          <span className="vl-proxy-bypass-meta">{t("settings.bypass.count", { n: derived.length })}</span>
          <div className="vl-proxy-bypass-actions">
            {dirty && (
              <Button
                size="small"
                disabled={busy}
                onClick={() => {
                  setText(bypassText(lastSaved));
                  setRefusal(null);
                }}
              >
                {t("settings.bypass.reset")}
              </Button>
            )}
            {lastSaved.length > 0 && (
              <Button size="small" disabled={busy} onClick={() => void save([], true)}>
                {t("settings.bypass.clear")}
              </Button>
            )}
            <Button
              variant="primary"
              size="small"
              loading={busy}
              disabled={!dirty}
              onClick={() => void save(derived, false)}
            >
              {t("settings.bypass.save")}
            </Button>
          </div>
        </div>
      </div>
    </div>
  );
}

import { useEffect, useRef, useState } from "react";
import { ipcClient, type EngineConfig } from "../../ipc/client";
import { useText } from "../../i18n";
import { Button, SettingRow, TextInput } from "../../kit";
import { notices } from "../../notices/publisher";
import { parsePort } from "./forms";
import type { SettingChange } from "./useSettingChange";

export interface PortSettingProps {
  engine: EngineConfig | null;
  change: SettingChange;
  /** Takes the applied port into the page's engine configuration. */
  onApplied: (port: number) => void;
}

/** The mixed port: shown, and edited in place; a text the user has not typed follows each read. */
export function PortSetting({ engine, change, onApplied }: PortSettingProps) {
  const t = useText();
  const [open, setOpen] = useState(false);
  const [text, setText] = useState("");
  const [invalid, setInvalid] = useState(false);
  const [applying, setApplying] = useState(false);
  const typed = useRef(false);
  const editButton = useRef<HTMLButtonElement | null>(null);
  useEffect(() => {
    if (engine && !typed.current) setText(engine.mixed_port != null ? String(engine.mixed_port) : "");
  }, [engine]);

  function apply() {
    if (applying || !engine) return;
    const port = parsePort(text);
    if (port === null) {
      setInvalid(true);
      void notices.publish({
        kind: "error",
        title: t("settings.port"),
        details: t("settings.invalidPort"),
        source: "setting-port",
        operationId: "setting-port",
      });
      return;
    }
    if (port === engine.mixed_port) {
      setOpen(false);
      return;
    }
    setApplying(true);
    void change(
      "port",
      t("settings.port"),
      () => ipcClient.setMixedPort(port),
      () => {
        onApplied(port);
        typed.current = false;
        setOpen(false);
        requestAnimationFrame(() => editButton.current?.focus());
      },
    ).finally(() => setApplying(false));
  }
  function discard() {
    setText(engine?.mixed_port != null ? String(engine.mixed_port) : "");
    typed.current = false;
    setInvalid(false);
    setOpen(false);
    requestAnimationFrame(() => editButton.current?.focus());
  }

  return (
    <SettingRow id="vl-port-setting" label={t("settings.port")} hint={t("settings.portHint")}>
      {open ? (
        <div className="vl-port-editor">
          <TextInput
            id="mixed-port"
            inputMode="numeric"
            autoFocus
            aria-invalid={invalid || undefined}
            aria-describedby="mixed-port-help"
            value={text}
            onChange={(e) => {
              typed.current = true;
              setInvalid(false);
              setText(e.target.value);
            }}
            onKeyDown={(e) => {
              if (e.key === "Enter") apply();
              if (e.key === "Escape") discard();
            }}
          />
          <div className="vl-port-editor-actions">
            <Button
              variant="primary"
              size="small"
              disabled={applying || !engine || text === String(engine.mixed_port ?? "")}
              onClick={apply}
            >
              {t("settings.applyPort")}
            </Button>
            <Button size="small" onClick={discard}>
              {t("settings.cancelPort")}
            </Button>
          </div>
          <p id="mixed-port-help" className="vl-control-note">
            {invalid ? t("settings.invalidPort") : applying ? t("settings.portApplying") : t("settings.portApplyHint")}
          </p>
        </div>
      ) : (
        <div className="vl-port-readout">
          <span className="vl-port-value">{engine?.mixed_port ?? "—"}</span>
          <Button
            ref={editButton}
            size="small"
            aria-label={`${t("settings.editPort")} ${t("settings.port")}`}
            onClick={() => setOpen(true)}
          >
            {t("settings.editPort")}
          </Button>
        </div>
      )}
    </SettingRow>
  );
}

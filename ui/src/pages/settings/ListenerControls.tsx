import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { ipcClient } from "../../ipc/client";
import { errorText, publishNotice, resolveNotices, uiNotices } from "../../ipc/notices";
import { useText } from "../../i18n";
import { Button, IconAction, SettingRow, Switch, TextInput } from "../../kit";
import { useCopyFeedback } from "../../utils/copy";

/** The entry as a port the native side accepts (1024–65535), or null. */
export function parsePort(entry: string): number | null {
  const text = entry.trim();
  if (!/^[0-9]+$/.test(text)) return null;
  const port = Number(text);
  if (!Number.isSafeInteger(port) || port < 1024 || port > 65535) return null;
  return port;
}

export interface ListenerControlsProps {
  /** The engine settings' port and LAN flag; null until loaded. */
  mixedPort: number | null;
  allowLan: boolean | null;
  /** Runs a change once per key (ignored while one of the key runs) and reloads afterwards. */
  run: (key: string, change: () => Promise<unknown>, onError: (error: unknown) => void) => Promise<boolean>;
  onPortApplied: (port: number) => void;
}

/** The mixed-port editor and the LAN access switch with the panel of this machine's addresses. */
export function ListenerControls({ mixedPort, allowLan, run, onPortApplied }: ListenerControlsProps) {
  const t = useText();
  const loaded = mixedPort !== null;
  const [entry, setEntry] = useState("");
  const [editing, setEditing] = useState(false);
  const [applying, setApplying] = useState(false);
  const [invalid, setInvalid] = useState(false);
  const dirty = useRef(false);
  const editButton = useRef<HTMLButtonElement>(null);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (mixedPort !== null && !dirty.current) setEntry(String(mixedPort));
  }, [mixedPort]);
  useEffect(() => {
    if (editing) input.current?.focus();
  }, [editing]);

  const leave = () => {
    setEditing(false);
    requestAnimationFrame(() => editButton.current?.focus());
  };
  const discard = () => {
    if (applying) return;
    dirty.current = false;
    setInvalid(false);
    setEntry(mixedPort === null ? "" : String(mixedPort));
    leave();
  };
  const apply = async () => {
    if (applying || mixedPort === null) return;
    const port = parsePort(entry);
    if (port === null) {
      setInvalid(true);
      void publishNotice({
        kind: "error",
        title: t("settings.port"),
        details: t("settings.invalidPort"),
        source: "setting-port",
        operationId: "setting-port",
        actions: ["settings"],
      });
      return;
    }
    if (port === mixedPort) {
      discard();
      return;
    }
    setApplying(true);
    const ok = await run("port", () => ipcClient.setMixedPort(port), (e) => uiNotices.error(e, "setting-port", t("settings.port")));
    if (ok) {
      onPortApplied(port);
      dirty.current = false;
      leave();
    }
    setApplying(false);
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") void apply();
    else if (e.key === "Escape") discard();
  };

  const lanOn = allowLan === true;
  return (
    <>
      <SettingRow id="vl-port-setting" label={t("settings.port")} hint={t("settings.portHint")}>
        {!editing ? (
          <div className="vl-port-reading">
            <span className="vl-port-value">{loaded ? mixedPort : "—"}</span>
            <Button
              ref={editButton}
              size="small"
              disabled={!loaded}
              aria-label={`${t("settings.editPort")} ${t("settings.port")}`}
              onClick={() => setEditing(true)}
            >
              {t("settings.editPort")}
            </Button>
          </div>
        ) : (
          <div className="vl-port-editor">
            <TextInput
              ref={input}
              id="mixed-port"
              className="vl-port-input"
              inputMode="numeric"
              value={entry}
              aria-invalid={invalid}
              aria-describedby="mixed-port-help"
              onChange={(e) => {
                dirty.current = true;
                setInvalid(false);
                setEntry(e.target.value);
              }}
              onKeyDown={onKey}
            />
            <Button size="small" disabled={applying || !loaded || entry === String(mixedPort)} onClick={() => void apply()}>
              {t("settings.applyPort")}
            </Button>
            <Button size="small" onClick={discard}>
              {t("settings.cancelPort")}
            </Button>
            <p id="mixed-port-help" className="vl-port-help">
              {invalid ? t("settings.invalidPort") : applying ? t("settings.portApplying") : t("settings.portApplyHint")}
            </p>
          </div>
        )}
      </SettingRow>
      <div className="vl-lan-sharing">
        <SettingRow label={t("settings.lan")} hint={t("settings.lanHint")}>
          <Switch
            id="vl-lan-switch"
            checked={lanOn}
            disabled={allowLan === null}
            aria-controls={lanOn && loaded ? "vl-lan-access" : undefined}
            onChange={(next) =>
              void run("lan", () => ipcClient.setAllowLan(next), (e) => uiNotices.error(e, "setting-lan", t("settings.lan")))
            }
          />
        </SettingRow>
        {lanOn && loaded && <LanPanel port={mixedPort} />}
      </div>
    </>
  );
}

interface LanAddress {
  interface: string;
  address: string;
}

function LanPanel({ port }: { port: number }) {
  const t = useText();
  const [addresses, setAddresses] = useState<LanAddress[] | null>(null);
  const [failed, setFailed] = useState(false);
  const generation = useRef(0);
  const copy = useCopyFeedback("lan-address-copy");

  const load = useCallback(async () => {
    const mine = ++generation.current;
    setAddresses(null);
    setFailed(false);
    try {
      const list = await ipcClient.lanAddresses<LanAddress[]>();
      if (mine !== generation.current) return;
      setAddresses(Array.isArray(list) ? list : []);
      void resolveNotices("lan-addresses");
    } catch (error) {
      if (mine !== generation.current) return;
      setFailed(true);
      void publishNotice({ kind: "error", title: t("settings.lanReadFailed"), details: errorText(error), source: "lan-addresses", operationId: "lan-addresses" });
    }
  }, [t]);

  useEffect(() => {
    void load();
    const onFocus = () => void load();
    window.addEventListener("focus", onFocus);
    return () => {
      generation.current += 1;
      window.removeEventListener("focus", onFocus);
    };
  }, [load]);

  const list = addresses ?? [];
  const note = list.length > 0 ? t("settings.lanBlocked") : failed ? t("settings.lanReadFailed") : addresses === null ? t("settings.lanLoading") : t("settings.lanEmpty");
  return (
    <section id="vl-lan-access" className="vl-lan-access" aria-label={t("settings.lanAccess")}>
      <p>{t("settings.lanSetup")}</p>
      <div className="vl-lan-address-heading" role="group" aria-label={t("settings.lanAddresses")}>
        <span>{t("settings.lanAddresses")}</span>
        <IconAction icon="refresh" label={t("settings.lanRefresh")} loading={addresses === null && !failed} onClick={() => void load()} />
      </div>
      {list.length > 0 && (
        <ul className="vl-lan-addresses">
          {list.map((a) => {
            const endpoint = `${a.address}:${port}`;
            const key = `${a.interface}/${endpoint}`;
            const copied = copy.copied === key;
            return (
              <li key={key} className="vl-lan-address">
                <span className="vl-lan-endpoint">{endpoint}</span>
                <IconAction
                  icon="copy"
                  success={copied}
                  label={copied ? t("workflow.copied") : t("settings.lanCopyAddress", { address: endpoint })}
                  onClick={() => void copy.copy(key, () => endpoint)}
                />
                <span>{a.interface}</span>
              </li>
            );
          })}
        </ul>
      )}
      <div className="vl-lan-access-footer">
        <p className="vl-lan-access-note" role={list.length === 0 ? "status" : undefined}>
          {note}
        </p>
      </div>
    </section>
  );
}

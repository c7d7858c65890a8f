import { useEffect, useRef, useState } from "react";
import { useText } from "../../i18n";
import { ipcClient, type CoreBinaryInfo, type CoreState } from "../../ipc/client";
import { Button, Modal, Select, SettingRow } from "../../kit";
import { useOperationNotice } from "../../notices/NotificationProvider";
import { notices } from "../../notices/publisher";
import { noticeText } from "../../notices/texts";

export type EngineName = "mihomo" | "singbox";

export const engineDisplayName = (engine: string | undefined) => (engine === "singbox" ? "sing-box" : "mihomo");

type Compatibility = { state: "checking" } | { state: "ok" } | { state: "error"; message: string };
type Install = "none" | "downloading" | "activating";

export interface EngineSettingProps {
  /** The engine of the settings (none before they loaded). */
  configured: EngineName | undefined;
  /** The engine's state, when known: activating a running engine restarts it, so it asks first. */
  coreState: CoreState | undefined;
  /** The section is shown and its settings loaded. */
  ready: boolean;
  /** Advances after every load of the page and every DNS save: the chosen engine is looked at again. */
  revision: number;
  /** The page's setting change runner (single flight per key, error-only notices, a reload after a failure). */
  runChange: (key: string, label: string, call: () => Promise<unknown>, local: () => void) => Promise<void>;
  /** Reads every setting again. */
  reload: () => void;
}

const errorText = (error: unknown) =>
  typeof error === "string" ? error : error instanceof Error ? error.message : String(error);

/**
 * The engine rows of the Core group: the select, the download of a missing engine with its
 * progress, the compatibility check of an engine that differs from the configured one and its
 * activation, which asks before it restarts a running engine.
 */
export function EngineSetting({ configured, coreState, ready, revision, runChange, reload }: EngineSettingProps) {
  const t = useText();
  const [picked, setPicked] = useState<EngineName | null>(null);
  const chosen = picked ?? configured;
  // The executable information with the engine it belongs to: one of an earlier choice counts for nothing.
  const [held, setInfo] = useState<{ engine: EngineName; value: CoreBinaryInfo } | null>(null);
  const info = held && held.engine === chosen ? held.value : null;
  const [infoFailed, setInfoFailed] = useState(false);
  const [compat, setCompat] = useState<Compatibility | null>(null);
  const [install, setInstall] = useState<Install>("none");
  const [confirming, setConfirming] = useState(false);
  // The engine whose download from this row failed last (the download's notice holds its words).
  const [failedFor, setFailedFor] = useState<EngineName | null>(null);
  const infoRead = useRef(0);
  const checkRead = useRef(0);
  const download = useOperationNotice("core-download");

  // The chosen engine's executable; a newer choice or load wins.
  useEffect(() => {
    if (!chosen) return;
    const mine = ++infoRead.current;
    setInfoFailed(false);
    ipcClient.coreBinaryInfoFor(chosen).then(
      (next) => {
        if (mine !== infoRead.current) return;
        setInfo({ engine: chosen, value: next });
        void notices.resolve("engine-info");
      },
      (error: unknown) => {
        if (mine !== infoRead.current) return;
        setInfo(null);
        setInfoFailed(true);
        notices.error(error, "engine-info");
      },
    );
  }, [chosen, revision]);
  useEffect(
    () => () => {
      infoRead.current += 1;
      checkRead.current += 1;
    },
    [],
  );

  const installed = !infoFailed && info !== null && info.source !== "missing";
  const differs = !!chosen && !!configured && chosen !== configured;

  // Whether the current configuration runs on an installed engine the user picked.
  useEffect(() => {
    const mine = ++checkRead.current;
    if (!ready || !installed || !differs || !chosen) {
      setCompat(null);
      return;
    }
    setCompat({ state: "checking" });
    ipcClient.enginePreflight(chosen).then(
      () => mine === checkRead.current && setCompat({ state: "ok" }),
      (error: unknown) => mine === checkRead.current && setCompat({ state: "error", message: errorText(error) }),
    );
  }, [ready, installed, differs, chosen, revision]);

  const live = coreState === "Running" || coreState === "Starting";

  async function activate() {
    if (!chosen) return;
    const target = chosen;
    await runChange(
      "engine",
      t("settings.engine"),
      () => ipcClient.setEngine(target),
      () => {
        setPicked(null);
        reload();
      },
    );
    // A failed switch ends the pick too: the select shows the stored engine again.
    setPicked(null);
  }

  async function downloadNow() {
    if (install !== "none" || !chosen) return;
    const target = chosen;
    setInstall("downloading");
    setFailedFor(null);
    try {
      let got: CoreBinaryInfo;
      try {
        got = await ipcClient.coreInstall(target);
      } catch {
        // The row says it in plain words; the download's own notice holds what failed.
        setFailedFor(target);
        return;
      }
      setInfo({ engine: target, value: got });
      if (target === configured) return;
      // Switching restarts a running engine: that is the user's call.
      if (live) {
        setConfirming(true);
        return;
      }
      setInstall("activating");
      await activate();
    } finally {
      setInstall("none");
      reload();
    }
  }

  const stage = download?.kind === "progress" ? (download.description ?? "preparing") : "preparing";
  const missing = !infoFailed && info?.source === "missing";
  const downloadFailed = install === "none" && missing && failedFor !== null && failedFor === chosen;
  const showDownload = install !== "none" || (missing && !downloadFailed);
  const name = engineDisplayName(chosen);
  const current = engineDisplayName(configured);

  return (
    <>
      <SettingRow id="vl-engine-setting" label={t("settings.engine")} hint={t("settings.engineHint")}>
        <Select
          label={t("settings.engine")}
          value={chosen ?? null}
          disabled={install !== "none"}
          options={[
            { value: "mihomo", label: "mihomo (Clash Meta)" },
            { value: "singbox", label: "sing-box" },
          ]}
          onChange={(v) => setPicked(v as EngineName)}
        />
      </SettingRow>
      {showDownload && (
        <SettingRow
          id="vl-core-download"
          label={install !== "none" ? noticeText("core.install") : t("settings.coreMissingEngine", { engine: name })}
        >
          <Button variant="primary" loading={install !== "none"} onClick={() => void downloadNow()}>
            {install === "activating"
              ? t("settings.activatingCore")
              : install === "downloading"
                ? noticeText(`stage.${stage}`)
                : t("settings.downloadCore")}
          </Button>
        </SettingRow>
      )}
      {downloadFailed && (
        <SettingRow
          id="vl-core-download"
          className="vl-core-download-failed"
          label={differs ? t("settings.downloadFailedEngine", { engine: name, current }) : t("setup.downloadFailed")}
          hint={differs ? t("settings.downloadFailedHint", { current }) : undefined}
        >
          <div className="vl-engine-actions">
            {differs && (
              <Button
                onClick={() => {
                  setPicked(null);
                  setFailedFor(null);
                }}
              >
                {t("settings.keepEngine", { engine: current })}
              </Button>
            )}
            <Button variant="primary" onClick={() => void downloadNow()}>
              {t("settings.retryDownload")}
            </Button>
          </div>
        </SettingRow>
      )}
      {installed && differs && compat?.state === "checking" && (
        <SettingRow label={t("settings.engineChecking")}>
          <span>…</span>
        </SettingRow>
      )}
      {installed && differs && compat?.state === "error" && (
        <SettingRow label={t("settings.engineIncompatible", { engine: name })} hint={compat.message}>
          <span>{t("settings.engineUnavailable")}</span>
        </SettingRow>
      )}
      {installed && differs && compat?.state === "ok" && (
        <SettingRow label={t("settings.engineApply", { engine: name })} hint={t("layout.engineImpact")}>
          <Button variant="primary" onClick={() => (live ? setConfirming(true) : void activate())}>
            {t("settings.activateEngine")}
          </Button>
        </SettingRow>
      )}
      <Modal
        open={confirming}
        width={440}
        title={t("settings.engineConfirm", { engine: name })}
        onCancel={() => setConfirming(false)}
        footer={
          <div className="actions">
            <Button onClick={() => setConfirming(false)}>{t("settings.cancelEngine")}</Button>
            <Button
              variant="primary"
              onClick={() => {
                setConfirming(false);
                void activate();
              }}
            >
              {t("settings.activateEngine")}
            </Button>
          </div>
        }
      >
        <p>{t("layout.engineImpact")}</p>
      </Modal>
    </>
  );
}

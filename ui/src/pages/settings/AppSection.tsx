import { useState } from "react";
import { ipcClient } from "../../ipc/client";
import type { AppVersion, SettingsValues } from "../../hooks/settings";
import { useText } from "../../i18n";
import { Button, Select, SettingRow } from "../../kit";
import { notices } from "../../notices/publisher";
import { updateHint } from "./forms";
import { Group, SwitchRow } from "./SettingParts";
import type { SettingChange } from "./useSettingChange";

export interface AppSectionProps {
  values: SettingsValues;
  check: UpdateCheck;
  version: AppVersion;
  change: SettingChange;
  put: <K extends keyof SettingsValues>(key: K, value: SettingsValues[K]) => void;
}

export interface UpdateCheck {
  checking: boolean;
  /** A check has answered since the page opened. */
  checked: boolean;
  checkNow: () => Promise<void>;
}

/** The update check asked from the page; it outlives a switch to another section of the page. */
export function useUpdateCheck(put: AppSectionProps["put"]): UpdateCheck {
  const t = useText();
  const [checking, setChecking] = useState(false);
  const [checked, setChecked] = useState(false);

  async function checkNow() {
    if (checking) return;
    setChecking(true);
    try {
      const found = await ipcClient.updateCheckNow();
      let state = await ipcClient.updateStateGet();
      if (!state && found) state = { version: found, notes: null, downloaded: false, progress: null };
      put("updateState", state);
      setChecked(true);
      void notices.resolve("update-check");
    } catch (error) {
      const text = typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
      void notices.publish({
        kind: "error",
        title: t("settings.updateFailed"),
        details: text === "UPDATE_CHECK_TIMEOUT" ? t("settings.updateTimeout") : text,
        source: "update-check",
        operationId: "update-check",
      });
    } finally {
      setChecking(false);
    }
  }

  return { checking, checked, checkNow };
}

/** The logs, the maintenance rows and the application's updates. */
export function AppSection({ values, check, version, change, put }: AppSectionProps) {
  const t = useText();
  const { logs, updates, updateState } = values;
  const { checking, checked, checkNow } = check;
  const downloading = !!updateState && !updateState.downloaded && !!updateState.progress;

  return (
    <>
      <Group title={t("settings.logsSection")}>
        <SwitchRow
          changeKey="logs"
          labelKey="settings.logsSave"
          hintKey="settings.logsSaveHint"
          value={!!logs?.save_enabled}
          change={change}
          call={ipcClient.setLogsSave}
          set={(v) => logs && put("logs", { ...logs, save_enabled: v })}
        />
        <SettingRow label={t("settings.logsRetention")} hint={t("settings.logsRetentionHint")}>
          <Select
            label={t("settings.logsRetention")}
            value={logs?.retention_days ?? null}
            options={[1, 3, 5, 7, 15, 30].map((d) => ({ value: d, label: `${d} ${t("settings.logsDays")}` }))}
            onChange={(v) =>
              void change(
                "retention",
                t("settings.logsRetention"),
                () => ipcClient.setLogsRetention(Number(v)),
                () => logs && put("logs", { ...logs, retention_days: Number(v) }),
              )
            }
          />
        </SettingRow>
        <SettingRow label={t("settings.logsOpen")} hint={t("settings.logsOpenHint")}>
          <Button
            size="small"
            onClick={() => ipcClient.openLogsDir().catch((e: unknown) => notices.error(e, "open-logs"))}
          >
            {t("settings.logsOpenBtn")}
          </Button>
        </SettingRow>
      </Group>
      <Group title={t("layout.maintenance")}>
        <SettingRow label={t("settings.snapshot")} hint={t("settings.snapshotAuto")} />
        <SettingRow label={t("feedback.entry")} hint={t("feedback.entryHint")}>
          <Button
            size="small"
            onClick={() => ipcClient.openFeedbackPage().catch((e: unknown) => notices.error(e, "open-feedback"))}
          >
            {t("feedback.entryBtn")}
          </Button>
        </SettingRow>
        <SettingRow label={t("settings.appVersion")} hint="Velmoran">
          <span className="vl-selectable vl-mono">
            {version.failed ? "—" : version.version ? `v${version.version}` : "…"}
          </span>
        </SettingRow>
        <SwitchRow
          changeKey="auto-check"
          labelKey="settings.autoCheck"
          hintKey="settings.autoCheckHint"
          value={!!updates?.auto_check}
          change={change}
          call={ipcClient.setUpdateAutoCheck}
          set={(v) => updates && put("updates", { ...updates, auto_check: v })}
        />
        <SwitchRow
          changeKey="auto-download"
          labelKey="settings.autoDownload"
          hintKey="settings.autoDownloadHint"
          value={!!updates?.auto_download}
          change={change}
          call={ipcClient.setUpdateAutoDownload}
          set={(v) => updates && put("updates", { ...updates, auto_download: v })}
        />
        <SettingRow
          id="vl-update-status"
          label={t("settings.updateNow")}
          hint={updateHint(t, updateState, checked) || undefined}
        >
          {(!updateState || checking) && (
            <Button size="small" loading={checking} onClick={() => void checkNow()}>
              {checking ? t("settings.updateChecking") : t("settings.checkUpdateBtn")}
            </Button>
          )}
          {updateState && !updateState.downloaded && !checking && (
            <Button
              size="small"
              variant="primary"
              disabled={downloading}
              onClick={() => ipcClient.updateStartDownload().catch((e: unknown) => notices.error(e, "update-download"))}
            >
              {t("settings.updateDownload")}
            </Button>
          )}
          {updateState?.downloaded && !checking && (
            <Button
              size="small"
              variant="primary"
              onClick={() =>
                void notices.run("update-install", t("settings.updateRestart"), () => ipcClient.updateInstall())
              }
            >
              {t("settings.updateRestart")}
            </Button>
          )}
        </SettingRow>
      </Group>
    </>
  );
}

import { ipcClient, isThemeChoice } from "../../ipc/client";
import type { SettingsValues } from "../../hooks/settings";
import { useText } from "../../i18n";
import { Select, SettingRow } from "../../kit";
import { Group, SwitchRow } from "./SettingParts";
import type { SettingChange } from "./useSettingChange";

export interface GeneralSectionProps {
  values: SettingsValues;
  change: SettingChange;
  put: <K extends keyof SettingsValues>(key: K, value: SettingsValues[K]) => void;
}

/** Appearance (theme, language) and the system switches. */
export function GeneralSection({ values, change, put }: GeneralSectionProps) {
  const t = useText();
  const { ui } = values;
  return (
    <>
      <Group title={t("settings.appearance")}>
        <SettingRow label={t("settings.theme")}>
          <Select
            label={t("settings.theme")}
            value={ui?.theme ?? null}
            options={[
              { value: "system", label: t("theme.system") },
              { value: "light", label: t("theme.light") },
              { value: "dark", label: t("theme.dark") },
            ]}
            onChange={(v) =>
              isThemeChoice(v) &&
              void change(
                "theme",
                t("settings.theme"),
                () => ipcClient.setTheme(v),
                () => ui && put("ui", { ...ui, theme: v }),
              )
            }
          />
        </SettingRow>
        <SettingRow label={t("settings.lang")}>
          <Select
            label={t("settings.lang")}
            value={ui?.lang ?? null}
            options={[
              { value: "zh", label: "简体中文" },
              { value: "en", label: "English" },
            ]}
            onChange={(v) =>
              void change(
                "lang",
                t("settings.lang"),
                () => ipcClient.setLang(v),
                () => ui && put("ui", { ...ui, lang: v }),
              )
            }
          />
        </SettingRow>
      </Group>
      <Group title={t("settings.systemSection")}>
        <SwitchRow
          changeKey="lightweight"
          labelKey="settings.lightweight"
          hintKey="settings.lightweightHint"
          value={!!ui?.lightweight_close}
          change={change}
          call={(v) => ipcClient.setLightweightClose(v)}
          set={(v) => ui && put("ui", { ...ui, lightweight_close: v })}
        />
        <SwitchRow
          changeKey="deepLinkConfirm"
          labelKey="settings.deepLinkConfirm"
          hintKey="settings.deepLinkConfirmHint"
          value={ui?.deep_link_import_confirm ?? true}
          change={change}
          call={ipcClient.setDeepLinkImportConfirm}
          set={(v) => ui && put("ui", { ...ui, deep_link_import_confirm: v })}
        />
        <SwitchRow
          changeKey="autostart"
          labelKey="settings.autostart"
          hintKey="settings.autostartHint"
          value={values.autostart}
          change={change}
          call={ipcClient.autostartSet}
          set={(v) => put("autostart", v)}
        />
        <SwitchRow
          changeKey="activityReporting"
          labelKey="settings.activityReporting"
          hintKey="settings.activityReportingHint"
          value={values.activity}
          change={change}
          call={ipcClient.setActivityReporting}
          set={(v) => put("activity", v)}
        />
      </Group>
    </>
  );
}

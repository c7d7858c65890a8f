import type { ReactNode } from "react";
import { useText } from "../../i18n";
import { SettingRow, Switch } from "../../kit";
import type { SettingChange } from "./useSettingChange";

export function Group({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div className="vl-settings-group">
      <h3 className="vl-settings-group-title">{title}</h3>
      <div className="vl-rows">{children}</div>
    </div>
  );
}

export interface SwitchRowProps {
  /** The change's single-flight key. */
  changeKey: string;
  labelKey: string;
  hintKey: string;
  value: boolean;
  change: SettingChange;
  call: (v: boolean) => Promise<unknown>;
  /** Takes the new value into the page once the change stands. */
  set: (v: boolean) => void;
}

/** A setting switched on or off through the page's change runner. */
export function SwitchRow({ changeKey, labelKey, hintKey, value, change, call, set }: SwitchRowProps) {
  const t = useText();
  return (
    <SettingRow label={t(labelKey)} hint={t(hintKey)}>
      <Switch
        checked={value}
        onChange={(v) =>
          void change(
            changeKey,
            t(labelKey),
            () => call(v),
            () => set(v),
          )
        }
      />
    </SettingRow>
  );
}

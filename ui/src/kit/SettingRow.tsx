import { createContext, useContext, useId, type ComponentPropsWithoutRef, type ReactNode } from "react";
import { cx } from "./cx";

/** The ids of a setting row's label and hint, handed to the controls inside it. */
export interface SettingRowContextValue {
  label: string;
  hint: string | undefined;
}

export const SettingRowContext = createContext<SettingRowContextValue | null>(null);

export interface SettingRowProps extends Omit<ComponentPropsWithoutRef<"div">, "title"> {
  /** The row element's id (navigation requests scroll to and focus it). */
  id?: string;
  label: string;
  hint?: string;
  children?: ReactNode;
}

export function SettingRow({ id, label, hint, className, children, ...rest }: SettingRowProps) {
  const labelId = useId();
  const hintId = useId();
  const context: SettingRowContextValue = { label: labelId, hint: hint ? hintId : undefined };
  return (
    <div {...rest} id={id} role="group" aria-label={label} className={cx("vl-setting-row vl-control-row", className)}>
      <div>
        <div id={labelId}>{label}</div>
        {hint && (
          <p id={hintId} className="vl-setting-hint" title={hint}>
            {hint}
          </p>
        )}
      </div>
      <SettingRowContext.Provider value={context}>{children}</SettingRowContext.Provider>
    </div>
  );
}

interface AriaNaming {
  "aria-label"?: string | undefined;
  "aria-labelledby"?: string | undefined;
  "aria-describedby"?: string | undefined;
}

/**
 * How a control inside a setting row is named: the caller's own values win, an
 * `aria-label` suppresses the row's label, and the row's hint describes it.
 */
export function useRowNaming(props: AriaNaming): { "aria-labelledby"?: string; "aria-describedby"?: string } {
  const row = useContext(SettingRowContext);
  const labelledBy = props["aria-labelledby"] ?? (props["aria-label"] ? undefined : row?.label);
  const describedBy = props["aria-describedby"] ?? row?.hint;
  return {
    ...(labelledBy ? { "aria-labelledby": labelledBy } : {}),
    ...(describedBy ? { "aria-describedby": describedBy } : {}),
  };
}

import { useState } from "react";
import { ButtonBase, type ButtonBaseProps } from "./ButtonBase";
import { cx, flag } from "./cx";
import { useRowNaming } from "./SettingRow";

export interface SwitchProps extends Omit<ButtonBaseProps, "onChange" | "children"> {
  checked: boolean;
  /** Receives the requested new state; the switch shows `checked` until the caller changes it. */
  onChange: (checked: boolean) => void;
  size?: "default" | "compact";
}

export function Switch({
  checked,
  onChange,
  size = "default",
  disabled,
  className = "",
  onKeyDown,
  onPointerDown,
  onClick,
  ...rest
}: SwitchProps) {
  const [instant, setInstant] = useState(false);
  const naming = useRowNaming(rest);
  return (
    <ButtonBase
      {...rest}
      {...naming}
      role="switch"
      aria-checked={checked}
      disabled={disabled}
      className={cx("vl-toggle vl-switch", checked && "on", className)}
      data-size={size}
      data-instant={flag(instant)}
      onKeyDown={(event) => {
        onKeyDown?.(event);
        setInstant(true);
      }}
      onPointerDown={(event) => {
        onPointerDown?.(event);
        setInstant(false);
      }}
      onClick={(event) => {
        onClick?.(event);
        onChange(!checked);
      }}
    />
  );
}

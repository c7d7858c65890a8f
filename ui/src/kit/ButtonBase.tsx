import type { ComponentPropsWithRef } from "react";
import { cx } from "./cx";

export interface ButtonBaseProps extends ComponentPropsWithRef<"button"> {
  /** Disables the button and marks it busy. */
  loading?: boolean;
}

/**
 * The bare button every kit control is built on. It never submits a form unless
 * `type="submit"` is given.
 */
export function ButtonBase({
  type = "button",
  disabled = false,
  loading = false,
  className,
  "aria-busy": ariaBusy,
  ...rest
}: ButtonBaseProps) {
  const busy = loading || ariaBusy === true || ariaBusy === "true";
  return (
    <button
      {...rest}
      type={type}
      disabled={disabled || loading}
      aria-busy={busy ? true : undefined}
      className={cx("vl-button-base", className)}
    />
  );
}

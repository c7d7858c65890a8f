import { ButtonBase, type ButtonBaseProps } from "./ButtonBase";
import { cx, flag } from "./cx";

export type ButtonVariant = "secondary" | "primary";
export type ButtonContext = "content" | "toolbar";
export type ButtonSize = "default" | "small";
export type ButtonTone = "neutral" | "danger";

export interface ButtonProps extends ButtonBaseProps {
  variant?: ButtonVariant;
  context?: ButtonContext;
  size?: ButtonSize;
  tone?: ButtonTone;
  /** A square button holding an icon alone. */
  iconOnly?: boolean;
}

export function Button({
  variant = "secondary",
  context = "content",
  size = "default",
  tone = "neutral",
  iconOnly = false,
  loading = false,
  className,
  children,
  ...rest
}: ButtonProps) {
  return (
    <ButtonBase
      {...rest}
      loading={loading}
      className={cx("vl-button", className)}
      data-variant={variant}
      data-context={context}
      data-size={size}
      data-tone={tone}
      data-icon-only={flag(iconOnly)}
      data-loading={flag(loading)}
    >
      {/* The label stays in place (invisible) while loading, so the width does not change. */}
      <span className="vl-button-label">{children}</span>
      {loading && (
        <svg className="vl-button-spinner" width="15" height="15" viewBox="0 0 24 24" fill="none" aria-hidden="true">
          <circle cx="12" cy="12" r="9" stroke="currentColor" strokeWidth="2" opacity=".2" />
          <path d="M12 3a9 9 0 0 1 9 9" stroke="currentColor" strokeWidth="2" strokeLinecap="round" />
        </svg>
      )}
    </ButtonBase>
  );
}

import { Button, type ButtonProps } from "./Button";
import { cx, flag } from "./cx";
import { Icon, type IconName } from "./Icon";
import { IconTooltip } from "./IconTooltip";

export interface IconActionProps extends Omit<
  ButtonProps,
  "children" | "iconOnly" | "size" | "variant" | "context" | "tone" | "title"
> {
  icon: IconName;
  /** Accessible name and tooltip text. */
  label: string;
  /** Shows the check icon and announces the label. */
  success?: boolean;
}

export function IconAction({
  icon,
  label,
  success = false,
  disabled = false,
  loading = false,
  className,
  "aria-describedby": describedBy,
  ...rest
}: IconActionProps) {
  return (
    <IconTooltip label={label} disabled={disabled || loading} describedBy={describedBy}>
      <Button
        {...rest}
        iconOnly
        size="small"
        disabled={disabled}
        loading={loading}
        aria-label={label}
        data-presentation="inline"
        data-success={flag(success)}
        className={cx("vl-icon-action", className)}
      >
        <Icon name={success ? "check" : icon} size={16} />
        <span className="vl-icon-action-status" role="status">
          {success ? label : ""}
        </span>
      </Button>
    </IconTooltip>
  );
}

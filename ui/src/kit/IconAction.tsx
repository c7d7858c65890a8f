import { Tooltip } from "@base-ui/react/tooltip";
import { useEffect, useId, useState } from "react";
import { Button, type ButtonProps } from "./Button";
import { cx, flag } from "./cx";
import { Icon, type IconName } from "./Icon";

export interface IconActionProps
  extends Omit<ButtonProps, "children" | "iconOnly" | "size" | "variant" | "context" | "tone"> {
  icon: IconName;
  /** Accessible name and tooltip text. */
  label: string;
  /** Shows the check icon and announces the label. */
  success?: boolean;
}

/** Hover rest before the tooltip opens, in ms. */
const TOOLTIP_DELAY = 350;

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
  const [open, setOpen] = useState(false);
  const popupId = useId();
  const blocked = disabled || loading;
  const shown = open && !blocked;

  // An open tooltip closes as soon as the action is disabled or starts loading.
  useEffect(() => {
    if (blocked) setOpen(false);
  }, [blocked]);

  return (
    <Tooltip.Root open={shown} onOpenChange={(next) => setOpen(next && !blocked)} disabled={blocked}>
      <Tooltip.Trigger
        delay={TOOLTIP_DELAY}
        closeOnClick
        render={
          <Button
            {...rest}
            iconOnly
            size="small"
            disabled={disabled}
            loading={loading}
            aria-label={label}
            aria-describedby={shown ? popupId : describedBy}
            data-presentation="inline"
            data-success={flag(success)}
            className={cx("vl-icon-action", className)}
          />
        }
      >
        <Icon name={success ? "check" : icon} size={16} />
        <span className="vl-icon-action-status" role="status">
          {success ? label : ""}
        </span>
      </Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Positioner side="top" sideOffset={6} className="vl-icon-tooltip-positioner">
          <Tooltip.Popup id={popupId} role="tooltip" className="vl-icon-tooltip">
            {label}
          </Tooltip.Popup>
        </Tooltip.Positioner>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}

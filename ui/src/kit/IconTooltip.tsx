import { Tooltip } from "@base-ui/react/tooltip";
import { cloneElement, useEffect, useId, useState, type ReactElement } from "react";

/** Hover rest before the tooltip opens, in ms. */
export const TOOLTIP_DELAY = 350;

export interface IconTooltipProps {
  /** The tooltip's text; the trigger's accessible name says the same. */
  label: string;
  /**
   * The control the tooltip belongs to: one element that takes a ref and the
   * trigger's handlers (a kit button). A `title` on it is dropped.
   */
  children: ReactElement<Record<string, unknown>>;
  /** No tooltip while true; an open one closes at once. */
  disabled?: boolean;
  /** Preferred side; the tooltip flips when there is no room there. */
  side?: "top" | "bottom";
  /** The trigger's own `aria-describedby`, kept while the tooltip is closed. */
  describedBy?: string;
}

/**
 * The kit's themed tooltip for a control that shows an icon alone: it opens after
 * the pointer rests on the control for 350 ms and on keyboard focus, closes on a
 * click, and names its popup in the control's `aria-describedby` while open.
 */
export function IconTooltip({ label, children, disabled = false, side = "top", describedBy }: IconTooltipProps) {
  const [open, setOpen] = useState(false);
  const popupId = useId();
  const shown = open && !disabled;

  // An open tooltip closes as soon as its control is disabled.
  useEffect(() => {
    if (disabled) setOpen(false);
  }, [disabled]);

  // A native `title` would show its own tooltip beside this one (and over what
  // the control opens), so the trigger never carries one.
  const trigger = cloneElement(children, { title: undefined, "aria-describedby": shown ? popupId : describedBy });

  return (
    <Tooltip.Root open={shown} onOpenChange={(next) => setOpen(next && !disabled)} disabled={disabled}>
      <Tooltip.Trigger delay={TOOLTIP_DELAY} closeOnClick render={trigger} />
      <Tooltip.Portal>
        <Tooltip.Positioner side={side} sideOffset={6} className="vl-icon-tooltip-positioner">
          <Tooltip.Popup id={popupId} role="tooltip" className="vl-icon-tooltip">
            {label}
          </Tooltip.Popup>
        </Tooltip.Positioner>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}

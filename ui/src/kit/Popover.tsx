import { Popover as BasePopover } from "@base-ui/react/popover";
import { useState, type ReactElement, type ReactNode } from "react";
import { ButtonBase } from "./ButtonBase";
import { cx, flag } from "./cx";

export interface PopoverProps {
  /** Accessible name of the trigger and of the panel. */
  label: string;
  /** The element that opens and closes the panel (usually a Button). */
  trigger: ReactElement;
  /** Makes the panel's content; `close` closes the panel (menus call it after a choice). */
  children: (close: () => void) => ReactNode;
  /** Called each time the panel opens. */
  onOpen?: () => void;
  /** Appended to the panel's classes. */
  className?: string;
  /** Opens the panel as it mounts (a panel mounted by a click on a stand-in for its trigger). */
  defaultOpen?: boolean;
}

/** A non-modal panel anchored below its trigger, for menus and small forms. */
export function Popover({ label, trigger, children, onOpen, className = "", defaultOpen = false }: PopoverProps) {
  const [open, setOpen] = useState(defaultOpen);
  const [instant, setInstant] = useState(false);
  const close = () => setOpen(false);

  return (
    <BasePopover.Root
      open={open}
      onOpenChange={(next) => {
        setOpen(next);
        if (next) onOpen?.();
      }}
    >
      <BasePopover.Trigger
        render={trigger}
        aria-label={label}
        onKeyDown={() => setInstant(true)}
        onPointerDown={() => setInstant(false)}
      />
      <BasePopover.Portal>
        <BasePopover.Positioner
          side="bottom"
          align="end"
          sideOffset={8}
          collisionPadding={12}
          className="vl-popover-positioner"
        >
          <BasePopover.Popup
            className={cx("vl-popover-panel", className)}
            aria-label={label}
            data-instant={flag(instant)}
          >
            {children(close)}
          </BasePopover.Popup>
        </BasePopover.Positioner>
      </BasePopover.Portal>
    </BasePopover.Root>
  );
}

export interface HelpPopoverProps {
  label: string;
  /** The help text, usually paragraphs. */
  children: ReactNode;
}

/** A "?" button that opens explanatory text. */
export function HelpPopover({ label, children }: HelpPopoverProps) {
  return (
    <Popover label={label} trigger={<ButtonBase className="vl-help-button">?</ButtonBase>}>
      {() => <div className="vl-help-copy">{children}</div>}
    </Popover>
  );
}

// The UI kit: the presentational pieces every page is built from, and the
// overlays that float above the page. Everything renders plain elements with
// `vl-` classes and `data-` state attributes; the looks live in styles/.
//
// Conventions: every piece appends the caller's `className` after its own
// classes and passes the properties it does not consume to its main element.
// State attributes are present-only (`data-loading`, `data-instant`, ...), except
// `data-variant`, `data-context`, `data-size`, `data-tone` and `data-presentation`,
// which always carry their value. Untrusted text (node names, server messages) is
// passed as text children and never rendered as HTML.

// Buttons and icons.
export { ButtonBase, type ButtonBaseProps } from "./ButtonBase";
export {
  Button,
  type ButtonProps,
  type ButtonVariant,
  type ButtonContext,
  type ButtonSize,
  type ButtonTone,
} from "./Button";
export { Icon, type IconName, type IconProps } from "./Icon";
export { IconAction, type IconActionProps } from "./IconAction";
export { IconTooltip, TOOLTIP_DELAY, type IconTooltipProps } from "./IconTooltip";

// Choices and settings.
export { Segments, segmentKeyTarget, type SegmentsProps, type Option, type OptionValue } from "./Segments";
export { SettingRow, SettingRowContext, type SettingRowProps, type SettingRowContextValue } from "./SettingRow";
export { TextInput, SearchInput, type TextInputProps, type SearchInputProps } from "./TextInput";
export { Switch, type SwitchProps } from "./Switch";
export { ProgressRing, type ProgressRingProps } from "./ProgressRing";

// Lists, tables and page parts.
export { FitItems, type FitItemsProps } from "./FitItems";
export { VirtualTable, type VirtualTableProps } from "./VirtualTable";
export { fitLayout, rowsThatFit, shownPage, virtualWindow, type FitLayout, type VirtualWindow } from "./layout";
export { PageHead, type PageHeadProps } from "./PageHead";
export { NodeName, type NodeNameProps } from "./NodeName";
export { flagUrl } from "./flagImages";

// Overlays.
export { Popover, HelpPopover, type PopoverProps, type HelpPopoverProps } from "./Popover";
export { Modal, type ModalProps } from "./Modal";
export { ModalStack, modalStack, type ModalStackEntry } from "./modalStack";
export { Select, type SelectProps, type SingleSelectProps, type MultipleSelectProps } from "./Select";

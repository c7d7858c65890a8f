import type { ComponentPropsWithRef } from "react";
import { cx } from "./cx";
import { Icon } from "./Icon";
import { useRowNaming } from "./SettingRow";

export type TextInputProps = ComponentPropsWithRef<"input">;

/** A one-line text field; inside a setting row it is named by the row's label and hint. */
export function TextInput({ className = "", ...rest }: TextInputProps) {
  const naming = useRowNaming(rest);
  return <input {...rest} {...naming} className={cx("vl-input vl-text-input vl-selectable", className)} />;
}

export interface SearchInputProps extends ComponentPropsWithRef<"input"> {
  /** The input's accessible name. */
  label: string;
}

/** A search field: the frame carries `className`, the inner input everything else. */
export function SearchInput({ label, className = "", ...rest }: SearchInputProps) {
  return (
    <label className={cx("vl-input-shell", className)}>
      <Icon name="search" size={15} />
      <input {...rest} aria-label={label} className="vl-input-inner vl-selectable" />
    </label>
  );
}

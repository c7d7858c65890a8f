import { CSPProvider } from "@base-ui/react/csp-provider";
import { Select as BaseSelect } from "@base-ui/react/select";
import { useState } from "react";
import { ButtonBase } from "./ButtonBase";
import { cx, flag } from "./cx";
import { Icon } from "./Icon";
import type { Option, OptionValue } from "./Segments";

interface SelectCommon {
  options: readonly Option[];
  /** Accessible name. */
  label: string;
  size?: "default" | "compact";
  /** The select is also disabled when there are no options. */
  disabled?: boolean;
  /** Appended to the wrapper's classes. */
  className?: string;
}

export interface SingleSelectProps extends SelectCommon {
  multiple?: false;
  value: OptionValue | null | undefined;
  /** Receives the chosen option's value as text (numbers arrive as "360"). */
  onChange: (value: string) => void;
}

export interface MultipleSelectProps extends SelectCommon {
  multiple: true;
  value: readonly OptionValue[];
  /** Receives the whole list of chosen values, as texts, on every change. */
  onChange: (values: string[]) => void;
  /** The text the trigger shows (and its tooltip); defaults to the chosen labels. */
  selectionLabel?: string;
}

export type SelectProps = SingleSelectProps | MultipleSelectProps;

const NONE = "—";

/** What the trigger shows and its tooltip. */
export function selectDisplay(props: SelectProps): { text: string; title: string | undefined } {
  const labelOf = (value: OptionValue) =>
    props.options.find((option) => String(option.value) === String(value))?.label;
  if (props.multiple) {
    const labels = props.value.map((value) => labelOf(value) ?? String(value));
    const text = props.selectionLabel ?? (labels.length ? labels.join(", ") : NONE);
    return { text, title: props.selectionLabel ?? (labels.length ? text : undefined) };
  }
  const value = props.value;
  if (value === null || value === undefined || value === "") return { text: NONE, title: undefined };
  const label = labelOf(value);
  return { text: label ?? String(value), title: label };
}

/** A drop-down list box for single or multiple choice; values travel as text. */
export function Select(props: SelectProps) {
  const { options, label, size = "default", disabled = false, className = "" } = props;
  const [instant, setInstant] = useState(false);
  const { text, title } = selectDisplay(props);
  const off = disabled || options.length === 0;
  const value = props.multiple
    ? props.value.map(String)
    : props.value === null || props.value === undefined
      ? null
      : String(props.value);

  function handleChange(next: unknown) {
    if (props.multiple) {
      if (Array.isArray(next)) props.onChange(next.map(String));
    } else if (typeof next === "string") {
      props.onChange(next);
    }
  }

  return (
    // The list box's scrollbar rule lives in the style sheet: no style element is
    // injected at run time (the page policy would refuse one without its nonce).
    <CSPProvider disableStyleElements>
      <div className={cx("vl-select", className)} data-size={size}>
        <BaseSelect.Root
          value={value}
          onValueChange={handleChange}
          multiple={props.multiple === true}
          disabled={off}
          modal={false}
        >
          <BaseSelect.Trigger
            render={<ButtonBase className="vl-select-trigger" />}
            aria-label={label}
            title={title}
            data-instant={flag(instant)}
            onKeyDown={() => setInstant(true)}
            onPointerDown={() => setInstant(false)}
          >
            <span className="vl-select-value">{text}</span>
            <span className="vl-select-chevron">
              <Icon name="chevron" size={12} />
            </span>
          </BaseSelect.Trigger>
          <BaseSelect.Portal>
            <BaseSelect.Positioner
              side="bottom"
              align="start"
              sideOffset={6}
              collisionPadding={8}
              alignItemWithTrigger={false}
              className="vl-select-positioner"
            >
              <BaseSelect.Popup
                className="vl-select-popup"
                data-instant={flag(instant)}
                onKeyDown={() => setInstant(true)}
              >
                <BaseSelect.List className="vl-select-list">
                  {options.map((option) => (
                    <BaseSelect.Item
                      key={String(option.value)}
                      value={String(option.value)}
                      label={option.label}
                      disabled={option.disabled === true}
                      className="vl-select-option"
                    >
                      <BaseSelect.ItemText className="vl-select-option-text">{option.label}</BaseSelect.ItemText>
                      <BaseSelect.ItemIndicator className="vl-select-check">
                        <Icon name="check" size={14} strokeWidth={2} />
                      </BaseSelect.ItemIndicator>
                    </BaseSelect.Item>
                  ))}
                </BaseSelect.List>
              </BaseSelect.Popup>
            </BaseSelect.Positioner>
          </BaseSelect.Portal>
        </BaseSelect.Root>
      </div>
    </CSPProvider>
  );
}

import { useRef, useState, type ComponentPropsWithoutRef, type CSSProperties, type KeyboardEvent } from "react";
import { ButtonBase } from "./ButtonBase";
import { cx, flag } from "./cx";

export type OptionValue = string | number;

/** One choice of a segmented control or a select list. */
export interface Option<V extends OptionValue = OptionValue> {
  value: V;
  label: string;
  disabled?: boolean;
}

const SEGMENT_KEYS = new Set(["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "Home", "End"]);

/**
 * The index (in `options`) that a navigation key moves the selection to, or null
 * when nothing should change. Disabled options are skipped and the arrows wrap
 * round; a value outside the enabled options counts as sitting before the first
 * one, so forward keys pick the first enabled option and backward keys the last.
 */
export function segmentKeyTarget(
  options: readonly Option[],
  value: OptionValue,
  key: string,
  groupDisabled: boolean,
): number | null {
  if (!SEGMENT_KEYS.has(key) || groupDisabled) return null;
  const candidates = options.flatMap((option, index) => (option.disabled ? [] : [index]));
  const count = candidates.length;
  if (count === 0) return null;
  if (key === "Home") return candidates[0] ?? null;
  if (key === "End") return candidates[count - 1] ?? null;
  const at = candidates.findIndex((index) => options[index]?.value === value);
  const forward = key === "ArrowRight" || key === "ArrowDown";
  const next = at < 0 ? (forward ? 0 : count - 1) : (at + (forward ? 1 : -1) + count) % count;
  return candidates[next] ?? null;
}

export interface SegmentsProps<V extends OptionValue> extends Omit<
  ComponentPropsWithoutRef<"div">,
  "onChange" | "children"
> {
  /** Accessible name of the group. */
  label: string;
  value: V;
  options: readonly Option<V>[];
  onChange: (value: V) => void;
  disabled?: boolean;
  size?: "default" | "compact";
}

/** A segmented control: a radio group whose selection follows keyboard focus. */
export function Segments<V extends OptionValue>({
  label,
  value,
  options,
  onChange,
  disabled = false,
  size = "default",
  className = "",
  style,
  onKeyDown,
  onPointerDown,
  ...rest
}: SegmentsProps<V>) {
  const [instant, setInstant] = useState(false);
  const buttons = useRef<(HTMLButtonElement | null)[]>([]);
  const index = options.findIndex((option) => option.value === value);
  const unknown = index < 0;
  const tabStop = unknown ? 0 : index;

  function handleKeyDown(event: KeyboardEvent<HTMLDivElement>) {
    onKeyDown?.(event);
    setInstant(true);
    if (!SEGMENT_KEYS.has(event.key)) return;
    event.preventDefault();
    const target = segmentKeyTarget(options, value, event.key, disabled);
    const option = target === null ? undefined : options[target];
    if (target === null || !option) return;
    buttons.current[target]?.focus();
    onChange(option.value);
  }

  return (
    <div
      {...rest}
      role="radiogroup"
      aria-label={label}
      className={cx("vl-segments", className)}
      data-size={size === "compact" ? "compact" : undefined}
      data-instant={flag(instant)}
      data-unknown={flag(unknown)}
      style={{ ...style, "--segment-count": options.length, "--segment-index": unknown ? 0 : index } as CSSProperties}
      onKeyDown={handleKeyDown}
      onPointerDown={(event) => {
        onPointerDown?.(event);
        setInstant(false);
      }}
    >
      {options.map((option, i) => (
        <ButtonBase
          key={String(option.value)}
          ref={(element) => {
            buttons.current[i] = element;
          }}
          role="radio"
          aria-checked={option.value === value}
          tabIndex={i === tabStop ? 0 : -1}
          disabled={disabled || option.disabled === true}
          onClick={() => onChange(option.value)}
        >
          {option.label}
        </ButtonBase>
      ))}
    </div>
  );
}

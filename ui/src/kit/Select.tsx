import { CSPProvider } from "@base-ui/react/csp-provider";
import { Popover as BasePopover } from "@base-ui/react/popover";
import { Select as BaseSelect } from "@base-ui/react/select";
import {
  useCallback,
  useId,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent,
  type ReactNode,
  type RefObject,
} from "react";
import { flushSync } from "react-dom";
import { useText } from "../i18n";
import { ButtonBase } from "./ButtonBase";
import { cx, flag } from "./cx";
import { Icon } from "./Icon";
import { virtualWindow } from "./layout";
import type { Option, OptionValue } from "./Segments";
import { useElementHeight } from "./useElementHeight";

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
  /** The text the trigger shows; defaults to the chosen labels. */
  selectionLabel?: string;
}

export type SelectProps = SingleSelectProps | MultipleSelectProps;

/**
 * Lists longer than this open as a searchable list that draws only the options in view: a list box
 * that builds every option when it opens stalls the window for seconds at the size of a
 * subscription's node list.
 */
export const LONG_LIST = 50;

/** The fixed height of an option of a long list, in px. */
const OPTION_HEIGHT = 30;

const NONE = "—";

/** The trigger's text: the chosen option's label, a value's own text when no option has it, "—" for none. */
function displayText(props: SelectProps, labelOf: (value: OptionValue) => string | undefined): string {
  if (props.multiple) {
    if (props.selectionLabel !== undefined) return props.selectionLabel;
    const labels = props.value.map((value) => labelOf(value) ?? String(value));
    return labels.length ? labels.join(", ") : NONE;
  }
  const value = props.value;
  if (value === null || value === undefined || value === "") return NONE;
  return labelOf(value) ?? String(value);
}

/**
 * A drop-down list box for single or multiple choice; values travel as text. A list of more than
 * `LONG_LIST` options opens with a search field over a list that draws only the options in view.
 *
 * The trigger has no tooltip of its value: a native tooltip stays where the pointer rests, over the
 * first option of the list that has just opened below it.
 */
export function Select(props: SelectProps) {
  return props.options.length > LONG_LIST ? <LongSelect {...props} /> : <ShortSelect {...props} />;
}

function chosenValues(props: SelectProps): string[] {
  if (props.multiple) return props.value.map(String);
  return props.value === null || props.value === undefined ? [] : [String(props.value)];
}

function ShortSelect(props: SelectProps) {
  const { options, label, size = "default", disabled = false, className = "" } = props;
  const [instant, setInstant] = useState(false);
  const text = displayText(props, (value) => options.find((option) => String(option.value) === String(value))?.label);
  const off = disabled || options.length === 0;
  const value = props.multiple ? chosenValues(props) : (chosenValues(props)[0] ?? null);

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
            data-instant={flag(instant)}
            onKeyDown={() => setInstant(true)}
            onPointerDown={() => setInstant(false)}
          >
            <TriggerContent text={text} />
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

function TriggerContent({ text }: { text: string }) {
  return (
    <>
      <span className="vl-select-value">{text}</span>
      <span className="vl-select-chevron">
        <Icon name="chevron" size={12} />
      </span>
    </>
  );
}

/** A key that types text into the search (a printable character without a command modifier). */
function typesText(event: KeyboardEvent): boolean {
  return event.key.length === 1 && event.key !== " " && !event.ctrlKey && !event.metaKey && !event.altKey;
}

/** The long list: the same trigger, and a popup with a search field over a list drawn in part. */
function LongSelect(props: SelectProps) {
  const { options, label, size = "default", disabled = false, className = "" } = props;
  const [open, setOpen] = useState(false);
  const [instant, setInstant] = useState(false);
  // What the trigger typed before the search field took the focus.
  const [seed, setSeed] = useState("");
  const search = useRef<HTMLInputElement>(null);
  const labels = useMemo(() => new Map(options.map((option) => [String(option.value), option.label])), [options]);
  const text = displayText(props, (value) => labels.get(String(value)));
  const off = disabled || options.length === 0;

  function show(typed: string) {
    setSeed(typed);
    setOpen(true);
  }

  return (
    <div className={cx("vl-select", className)} data-size={size}>
      <BasePopover.Root
        open={open && !off}
        onOpenChange={(next) => {
          if (!next) setOpen(false);
          else show("");
        }}
      >
        <BasePopover.Trigger
          render={<ButtonBase className="vl-select-trigger" />}
          aria-label={label}
          disabled={off}
          data-instant={flag(instant)}
          onPointerDown={() => setInstant(false)}
          onKeyDown={(event) => {
            setInstant(true);
            if (open) return;
            if (event.key === "ArrowDown" || event.key === "ArrowUp") {
              event.preventDefault();
              show("");
            } else if (typesText(event)) {
              event.preventDefault();
              show(event.key);
            }
          }}
        >
          <TriggerContent text={text} />
        </BasePopover.Trigger>
        <BasePopover.Portal>
          <BasePopover.Positioner
            side="bottom"
            align="start"
            sideOffset={6}
            collisionPadding={8}
            className="vl-select-positioner"
          >
            <BasePopover.Popup
              className="vl-select-popup"
              data-long=""
              aria-label={label}
              data-instant={flag(instant)}
              initialFocus={search}
              onKeyDown={() => setInstant(true)}
            >
              <SearchList
                {...props}
                searchRef={search}
                seed={seed}
                onChosen={() => setOpen(false)}
                onClose={() => setOpen(false)}
              />
            </BasePopover.Popup>
          </BasePopover.Positioner>
        </BasePopover.Portal>
      </BasePopover.Root>
    </div>
  );
}

type SearchListProps = SelectProps & {
  searchRef: RefObject<HTMLInputElement | null>;
  /** The search's text when the list opens. */
  seed: string;
  /** A single choice was made: the list closes. */
  onChosen: () => void;
  onClose: () => void;
};

/** Options whose label holds `query`, ignoring case; all of them for an empty query. */
export function matchingOptions(
  options: readonly Option[],
  folded: readonly string[],
  query: string,
): readonly Option[] {
  const q = query.trim().toLowerCase();
  if (!q) return options;
  const out: Option[] = [];
  for (let i = 0; i < options.length; ++i) if (folded[i]!.includes(q)) out.push(options[i]!);
  return out;
}

/** The option a navigation key moves the highlight to, skipping disabled ones; null when none. */
export function listKeyTarget(shown: readonly Option[], from: number, key: string, page: number): number | null {
  const enabled = (i: number) => shown[i] !== undefined && shown[i]!.disabled !== true;
  const walk = (start: number, step: number) => {
    for (let i = start; i >= 0 && i < shown.length; i += step) if (enabled(i)) return i;
    return null;
  };
  switch (key) {
    case "ArrowDown":
      return walk(from + 1, 1) ?? (enabled(from) ? from : walk(from, -1));
    case "ArrowUp":
      return from < 0 ? walk(0, 1) : (walk(from - 1, -1) ?? (enabled(from) ? from : walk(from, 1)));
    case "Home":
      return walk(0, 1);
    case "End":
      return walk(shown.length - 1, -1);
    case "PageDown":
      return walk(Math.min(shown.length - 1, Math.max(0, from) + page), -1) ?? walk(0, 1);
    case "PageUp":
      return walk(Math.max(0, from - page), 1) ?? walk(shown.length - 1, -1);
    default:
      return null;
  }
}

const NAVIGATION = new Set(["ArrowDown", "ArrowUp", "Home", "End", "PageDown", "PageUp"]);

function SearchList(props: SearchListProps) {
  const { options, label, searchRef, seed, onChosen, onClose } = props;
  const t = useText();
  const listId = useId();
  const [query, setQuery] = useState(seed);
  const folded = useMemo(() => options.map((option) => option.label.toLowerCase()), [options]);
  const shown = useMemo(() => matchingOptions(options, folded, query), [options, folded, query]);
  const chosen = new Set(chosenValues(props));
  // The single choice starts highlighted, in the middle of the view.
  const [highlight, setHighlight] = useState(() => {
    if (props.multiple) return listKeyTarget(shown, -1, "Home", 0) ?? -1;
    const at = shown.findIndex((option) => chosen.has(String(option.value)));
    return at >= 0 ? at : (listKeyTarget(shown, -1, "Home", 0) ?? -1);
  });
  const [viewport, viewportHeight] = useElementHeight<HTMLDivElement>();
  const list = useRef<HTMLDivElement | null>(null);
  const attach = useCallback(
    (element: HTMLDivElement | null) => {
      list.current = element;
      const release = viewport(element);
      return () => {
        list.current = null;
        release();
      };
    },
    [viewport],
  );
  const [scroll, setScroll] = useState(0);
  // The list's scroll position as last seen, also within an option (which draws nothing new).
  const position = useRef(0);
  const windowAt = (position: number) =>
    virtualWindow({
      viewport: viewportHeight,
      heading: 0,
      scroll: position,
      count: shown.length,
      rowHeight: OPTION_HEIGHT,
    });
  const { first, end } = windowAt(scroll);
  const visibleRows = Math.max(1, Math.floor(viewportHeight / OPTION_HEIGHT));

  /** Scrolls the list to `position` and draws its rows in the same frame. */
  function scrollTo(to: number) {
    const element = list.current;
    if (element) element.scrollTop = to;
    position.current = to;
    setScroll(to);
  }

  /** Brings option `index` into view, scrolling as little as possible. */
  function reveal(index: number) {
    const element = list.current;
    if (!element || index < 0) return;
    const top = index * OPTION_HEIGHT;
    const height = element.clientHeight;
    if (top < position.current) scrollTo(top);
    else if (top + OPTION_HEIGHT > position.current + height) scrollTo(top + OPTION_HEIGHT - height);
  }

  // Opened on a chosen option: it stands in the middle of the view from the first frame.
  const opened = useRef(false);
  useLayoutEffect(() => {
    const element = list.current;
    if (opened.current || !element || viewportHeight === 0) return;
    opened.current = true;
    if (highlight > 0) scrollTo(Math.max(0, highlight * OPTION_HEIGHT - (element.clientHeight - OPTION_HEIGHT) / 2));
  });

  function choose(option: Option) {
    if (option.disabled === true) return;
    const value = String(option.value);
    if (props.multiple) {
      const values = props.value.map(String);
      props.onChange(values.includes(value) ? values.filter((v) => v !== value) : [...values, value]);
    } else {
      props.onChange(value);
      onChosen();
    }
  }

  function onSearch(next: string) {
    setQuery(next);
    // A new filter starts at its first match, at the top of the list.
    setHighlight(listKeyTarget(matchingOptions(options, folded, next), -1, "Home", 0) ?? -1);
    scrollTo(0);
  }

  function onKeyDown(event: KeyboardEvent<HTMLInputElement>) {
    if (NAVIGATION.has(event.key)) {
      event.preventDefault();
      const next = listKeyTarget(shown, highlight, event.key, visibleRows);
      if (next !== null) {
        setHighlight(next);
        reveal(next);
      }
    } else if (event.key === "Enter") {
      // Never the enclosing form's submit.
      event.preventDefault();
      const option = shown[highlight];
      if (option) choose(option);
    } else if (event.key === "Escape" || event.key === "Tab") {
      // The list closes and the focus goes back to the trigger; an enclosing dialog stays open.
      event.preventDefault();
      event.stopPropagation();
      onClose();
    }
  }

  const highlighted = shown[highlight];
  const rows: ReactNode[] = [];
  for (let i = first; i < end; ++i) {
    const option = shown[i]!;
    const value = String(option.value);
    const selected = chosen.has(value);
    const off = option.disabled === true;
    rows.push(
      <div
        key={value}
        id={`${listId}-${i}`}
        role="option"
        aria-selected={selected}
        aria-disabled={off || undefined}
        className="vl-select-option"
        data-selected={flag(selected)}
        data-highlighted={flag(i === highlight)}
        data-disabled={flag(off)}
        // The focus stays in the search field.
        onMouseDown={(event) => event.preventDefault()}
        onMouseMove={() => {
          if (i !== highlight && !off) setHighlight(i);
        }}
        onClick={() => choose(option)}
      >
        <span className="vl-select-option-text">{option.label}</span>
        <span className="vl-select-check">{selected && <Icon name="check" size={14} strokeWidth={2} />}</span>
      </div>,
    );
  }

  return (
    <>
      <input
        ref={searchRef}
        className="vl-input vl-select-search vl-selectable"
        role="combobox"
        aria-label={t("common.search")}
        aria-expanded
        aria-controls={listId}
        aria-autocomplete="list"
        aria-activedescendant={highlighted ? `${listId}-${highlight}` : undefined}
        placeholder={t("common.search")}
        spellCheck={false}
        autoComplete="off"
        value={query}
        onChange={(event) => onSearch(event.target.value)}
        onKeyDown={onKeyDown}
      />
      <div
        ref={attach}
        id={listId}
        role="listbox"
        aria-label={label}
        aria-multiselectable={props.multiple === true || undefined}
        className="vl-select-list"
        data-virtual=""
        onScroll={(event) => {
          // Drawn before this frame is painted, as the virtual table does: a scroll within one
          // option draws nothing.
          const at = event.currentTarget.scrollTop;
          position.current = at;
          if (windowAt(at).first === first) return;
          flushSync(() => setScroll(at));
        }}
      >
        {shown.length > 0 ? (
          <div style={{ position: "relative", height: shown.length * OPTION_HEIGHT }}>
            <div style={{ position: "absolute", insetInline: 0, top: first * OPTION_HEIGHT }}>{rows}</div>
          </div>
        ) : (
          <p className="vl-select-empty" role="status">
            {t("common.noMatch")}
          </p>
        )}
      </div>
    </>
  );
}

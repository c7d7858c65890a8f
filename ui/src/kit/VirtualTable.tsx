import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { flushSync } from "react-dom";
import { cx } from "./cx";
import { virtualWindow } from "./layout";
import { useElementHeight } from "./useElementHeight";

export interface VirtualTableProps<T> {
  items: readonly T[];
  /** The fixed height of every row in px. */
  rowHeight: number;
  /**
   * Draws a row. `moving` holds while the list is flung faster than a reader follows: a row may then
   * draw its text alone and its decorations once the list comes to rest.
   */
  render: (item: T, index: number, moving: boolean) => ReactNode;
  /** Told when a fling begins (true) and when the list comes to rest after it (false). */
  onMoving?: (moving: boolean) => void;
  /** The heading row's content, kept at the top while the body scrolls. */
  header?: ReactNode;
  /** Shown instead of the rows when there are none. */
  empty?: ReactNode;
  /** The content's minimum width in px; below it the table scrolls sideways. */
  minWidth?: number;
  /** A change of it scrolls the table back to its first row (a new filter shows its first matches). */
  resetKey?: unknown;
  className?: string;
}

/** A scroll that moves the first drawn row by this many rows at once is a fling. */
const FLING_ROWS = 4;
/** A fling ends this long after its last such scroll. */
const FLING_SETTLE_MS = 120;

/** A scrolling table that renders only the rows near the visible part. */
export function VirtualTable<T>({
  items,
  rowHeight,
  render,
  onMoving,
  header,
  empty,
  minWidth = 0,
  className,
  resetKey,
}: VirtualTableProps<T>) {
  const [measure, viewportHeight] = useElementHeight<HTMLDivElement>();
  const element = useRef<HTMLDivElement | null>(null);
  const attach = useCallback(
    (node: HTMLDivElement | null) => {
      element.current = node;
      const release = measure(node);
      return () => {
        element.current = null;
        release();
      };
    },
    [measure],
  );
  const [heading, headingHeight] = useElementHeight<HTMLDivElement>();
  const [scroll, setScroll] = useState(0);
  const [moving, setMoving] = useState(false);
  const settle = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const movingRef = useRef(false);
  const onMovingRef = useRef(onMoving);
  useLayoutEffect(() => {
    onMovingRef.current = onMoving;
  });
  // The rows' `moving` and the page's word of it change together.
  const setMotion = (next: boolean) => {
    setMoving(next);
    if (movingRef.current === next) return;
    movingRef.current = next;
    onMovingRef.current?.(next);
  };
  // A table that goes while flung leaves nothing held.
  useEffect(
    () => () => {
      clearTimeout(settle.current);
      if (movingRef.current) onMovingRef.current?.(false);
    },
    [],
  );
  const hasHeader = header !== undefined && header !== null;
  const windowAt = (position: number) =>
    virtualWindow({
      viewport: viewportHeight,
      heading: headingHeight,
      scroll: position,
      count: items.length,
      rowHeight,
    });
  const { first, end } = windowAt(scroll);

  // A list that shrank had its position clamped by the browser, which a scroll within the rows drawn
  // did not store; grown again, the rows are drawn where the view is, not where it was.
  // Only a change of the rows asks for it: a scroll stores its own position.
  useLayoutEffect(() => {
    const at = element.current?.scrollTop;
    if (at !== undefined && windowAt(at).first !== windowAt(scroll).first) setScroll(at);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [items]);

  const shownKey = useRef(resetKey);
  useLayoutEffect(() => {
    if (Object.is(shownKey.current, resetKey)) return;
    shownKey.current = resetKey;
    if (element.current) element.current.scrollTop = 0;
    setScroll(0);
  }, [resetKey]);

  return (
    <div
      ref={attach}
      className={cx("vl-table-viewport", className)}
      onScroll={(event) => {
        // The rows drawn depend on the first row in view alone: a scroll within one row draws nothing.
        const position = event.currentTarget.scrollTop;
        const next = windowAt(position).first;
        if (next === first) return;
        // A control of a row that holds the focus (its menu, say) stays: a fling draws no row plain then.
        const focus = document.activeElement;
        const held =
          focus !== null &&
          focus !== event.currentTarget &&
          event.currentTarget.contains(focus) &&
          focus.getAttribute("role") !== "row";
        const fling = !held && Math.abs(next - first) >= FLING_ROWS;
        if (fling) {
          clearTimeout(settle.current);
          settle.current = setTimeout(() => setMotion(false), FLING_SETTLE_MS);
        }
        // Drawn before this frame is painted: drawn later, the frame would show the rows of the last
        // position, and a fast scroll a table with none in view.
        flushSync(() => {
          if (fling) setMotion(true);
          setScroll(position);
        });
      }}
    >
      <div style={{ minWidth, minHeight: "100%" }}>
        {hasHeader && (
          <div ref={heading} className="vl-table-heading">
            {header}
          </div>
        )}
        {items.length > 0 ? (
          <div style={{ position: "relative", height: items.length * rowHeight }}>
            <div style={{ position: "absolute", insetInline: 0, top: first * rowHeight }}>
              {items.slice(first, end).map((item, i) => render(item, first + i, moving))}
            </div>
          </div>
        ) : (
          empty
        )}
      </div>
    </div>
  );
}

import { useState, type ReactNode } from "react";
import { cx } from "./cx";
import { virtualWindow } from "./layout";
import { useElementHeight } from "./useElementHeight";

export interface VirtualTableProps<T> {
  items: readonly T[];
  /** The fixed height of every row in px. */
  rowHeight: number;
  render: (item: T, index: number) => ReactNode;
  /** The heading row's content, kept at the top while the body scrolls. */
  header?: ReactNode;
  /** Shown instead of the rows when there are none. */
  empty?: ReactNode;
  /** The content's minimum width in px; below it the table scrolls sideways. */
  minWidth?: number;
  className?: string;
}

/** A scrolling table that renders only the rows near the visible part. */
export function VirtualTable<T>({
  items,
  rowHeight,
  render,
  header,
  empty,
  minWidth = 0,
  className,
}: VirtualTableProps<T>) {
  const [viewport, viewportHeight] = useElementHeight<HTMLDivElement>();
  const [heading, headingHeight] = useElementHeight<HTMLDivElement>();
  const [scroll, setScroll] = useState(0);
  const hasHeader = header !== undefined && header !== null;
  const windowAt = (position: number) =>
    virtualWindow({ viewport: viewportHeight, heading: headingHeight, scroll: position, count: items.length, rowHeight });
  const { first, end } = windowAt(scroll);

  return (
    <div
      ref={viewport}
      className={cx("vl-table-viewport", className)}
      onScroll={(event) => {
        // The rows drawn depend on the first row in view alone: a scroll within one row draws nothing.
        const position = event.currentTarget.scrollTop;
        if (windowAt(position).first !== first) setScroll(position);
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
              {items.slice(first, end).map((item, i) => render(item, first + i))}
            </div>
          </div>
        ) : (
          empty
        )}
      </div>
    </div>
  );
}

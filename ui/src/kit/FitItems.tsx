import { useState, type ReactNode } from "react";
import { useText } from "../i18n";
import { ButtonBase } from "./ButtonBase";
import { cx } from "./cx";
import { fitLayout, shownPage } from "./layout";
import { useElementHeight } from "./useElementHeight";

export interface FitItemsProps<T> {
  items: readonly T[];
  render: (item: T, index: number) => ReactNode;
  /** Row height in px. */
  rowHeight?: number;
  /** Accessible name of the list and of its pager. */
  label: string;
  className?: string;
}

/** A list of fixed-height rows that shows as many rows as fit its box and pages the rest. */
export function FitItems<T>({ items, render, rowHeight = 64, label, className }: FitItemsProps<T>) {
  const t = useText();
  const [box, height] = useElementHeight<HTMLDivElement>();
  // The stored index survives changes of the list; the shown page is clamped instead.
  const [stored, setStored] = useState(0);
  const { rows, pages } = fitLayout(height, items.length, rowHeight);
  const page = shownPage(stored, pages);
  const start = page * rows;
  const visible = items.slice(start, start + rows);

  return (
    <div ref={box} className={cx("vl-fit-items", className)} aria-label={label}>
      <div className="vl-fit-cells" style={{ gridAutoRows: `${rowHeight}px` }}>
        {visible.map((item, i) => render(item, start + i))}
      </div>
      {pages > 1 && (
        <nav className="vl-fit-pager" aria-label={label}>
          <ButtonBase aria-label={t("studio.previous")} disabled={page === 0} onClick={() => setStored(page - 1)}>
            ‹
          </ButtonBase>
          <span>
            {page + 1} / {pages}
          </span>
          <ButtonBase aria-label={t("studio.next")} disabled={page >= pages - 1} onClick={() => setStored(page + 1)}>
            ›
          </ButtonBase>
        </nav>
      )}
    </div>
  );
}

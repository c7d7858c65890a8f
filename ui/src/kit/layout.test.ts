import { describe, expect, it } from "vitest";
import { fitLayout, shownPage, virtualWindow } from "./layout";

describe("fitLayout", () => {
  it.each([
    // height, items, row height -> rows per page, pages
    { height: 300, count: 0, row: 68, rows: 1, pages: 1 },
    { height: 300, count: 4, row: 68, rows: 4, pages: 1 },
    // 4 rows fit, so 5 items need the pager, which leaves room for 3 rows.
    { height: 300, count: 5, row: 68, rows: 3, pages: 2 },
    { height: 300, count: 7, row: 68, rows: 3, pages: 3 },
    // Exactly fitting rows: 3 × 64 + 2 × 8 = 208.
    { height: 208, count: 3, row: 64, rows: 3, pages: 1 },
    { height: 207, count: 3, row: 64, rows: 2, pages: 2 },
    // A box too small for one row (or not measured yet) still shows one row per page.
    { height: 0, count: 3, row: 64, rows: 1, pages: 3 },
    { height: 50, count: 2, row: 64, rows: 1, pages: 2 },
  ])("$count items of $row px in $height px: $rows per page on $pages", ({ height, count, row, rows, pages }) => {
    expect(fitLayout(height, count, row)).toEqual({ rows, pages });
  });

  it("lowers a stored page beyond the end to the last page", () => {
    expect([shownPage(2, 3), shownPage(2, 2), shownPage(5, 1), shownPage(0, 1)]).toEqual([2, 1, 0, 0]);
  });
});

describe("virtualWindow", () => {
  it.each([
    // 1000 rows of 48 px, a 480 px viewport with a 36 px heading, scrolled to 4836 px:
    // first = floor(4800 / 48) - 5 = 95, count = ceil(444 / 48) + 10 = 20.
    { count: 1000, scroll: 4836, first: 95, end: 115 },
    // The list shrank to 10 rows: the position is clamped to the 36 px of room.
    { count: 10, scroll: 4836, first: 0, end: 10 },
    { count: 1000, scroll: 0, first: 0, end: 20 },
    // Near the bottom the window stops at the last row.
    { count: 1000, scroll: 1e9, first: 985, end: 1000 },
    { count: 0, scroll: 500, first: 0, end: 0 },
  ])("$count rows scrolled to $scroll render [$first, $end)", ({ count, scroll, first, end }) => {
    expect(virtualWindow({ viewport: 480, heading: 36, scroll, count, rowHeight: 48 })).toEqual({ first, end });
  });

  it("renders the visible rows plus fifteen at most, whatever the length", () => {
    const { first, end } = virtualWindow({ viewport: 600, heading: 0, scroll: 123_456, count: 100_000, rowHeight: 30 });
    expect(end - first).toBeLessThanOrEqual(600 / 30 + 15);
    expect(first * 30).toBeLessThanOrEqual(123_456);
    expect(end * 30).toBeGreaterThanOrEqual(123_456 + 600);
  });
});

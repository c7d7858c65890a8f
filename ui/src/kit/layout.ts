// Arithmetic of the paged item grid and the virtual table, kept apart from the
// components so that it can be checked on its own. All lengths are in px.

/** Gap between the rows of a paged grid. */
const FIT_GAP = 8;
/** Room kept for the pager (32 px) and its gap above (8 px). */
const PAGER_ROOM = 40;

/** Rows of height `rowHeight` that fit `height`, with the gaps between them; at least 1. */
export function rowsThatFit(height: number, rowHeight: number): number {
  return Math.max(1, Math.floor((height + FIT_GAP) / (rowHeight + FIT_GAP)));
}

export interface FitLayout {
  /** Items per page. */
  rows: number;
  /** Number of pages, at least 1. */
  pages: number;
}

export function fitLayout(height: number, count: number, rowHeight: number): FitLayout {
  const fit = rowsThatFit(height, rowHeight);
  const paged = count > fit;
  const available = paged ? rowsThatFit(height - PAGER_ROOM, rowHeight) : fit;
  const rows = Math.max(1, Math.min(available, count));
  return { rows, pages: Math.max(1, Math.ceil(count / rows)) };
}

/** The page to show: the stored index, lowered to the last page when the list has shrunk. */
export function shownPage(stored: number, pages: number): number {
  return Math.max(0, Math.min(stored, pages - 1));
}

/** Rows rendered above and below the visible ones by the virtual table. */
const OVERSCAN_ABOVE = 5;
const OVERSCAN_EXTRA = 10;

export interface VirtualWindowInput {
  /** Client height of the scrolling viewport. */
  viewport: number;
  /** Height of the sticky heading (0 without one). */
  heading: number;
  /** Current vertical scroll position. */
  scroll: number;
  count: number;
  rowHeight: number;
}

export interface VirtualWindow {
  /** Index of the first rendered row. */
  first: number;
  /** One past the last rendered row (never beyond `count`). */
  end: number;
}

export function virtualWindow({ viewport, heading, scroll, count, rowHeight }: VirtualWindowInput): VirtualWindow {
  const row = Math.max(1, rowHeight);
  const visible = Math.max(0, viewport - heading);
  // A position left over from a longer list is clamped to the room this one has.
  const room = Math.max(0, count * row - visible);
  const position = Math.min(Math.max(0, scroll), room);
  const first = Math.max(0, Math.floor(Math.max(0, position - heading) / row) - OVERSCAN_ABOVE);
  const rendered = Math.ceil(visible / row) + OVERSCAN_EXTRA;
  return { first: Math.min(first, count), end: Math.min(count, first + rendered) };
}

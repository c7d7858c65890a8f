// The one ordered list of open modals of a window. The last entry is the top
// modal; a nested modal always sits above the modal whose content holds it,
// even when it registered first (both opened in the same render).

export interface ModalStackEntry {
  id: string;
  /** The id of the modal whose content holds this one, or null for a modal on the page. */
  parent: string | null;
}

export class ModalStack {
  private entries: ModalStackEntry[] = [];
  private readonly subscribers = new Set<() => void>();

  register(id: string, parent: string | null): void {
    if (this.entries.some((entry) => entry.id === id)) return;
    const child = this.entries.findIndex((entry) => entry.parent === id);
    const entry = { id, parent };
    this.entries =
      child < 0 ? [...this.entries, entry] : [...this.entries.slice(0, child), entry, ...this.entries.slice(child)];
    this.notify();
  }

  unregister(id: string): void {
    if (!this.entries.some((entry) => entry.id === id)) return;
    this.entries = this.entries.filter((entry) => entry.id !== id);
    this.notify();
  }

  /** True when `id` is the last entry. */
  top(id: string): boolean {
    return this.entries.at(-1)?.id === id;
  }

  /** The position of `id` in the list, 0 when absent. */
  rank(id: string): number {
    return Math.max(
      0,
      this.entries.findIndex((entry) => entry.id === id),
    );
  }

  ids(): string[] {
    return this.entries.map((entry) => entry.id);
  }

  /** Calls `listener` after every change; returns the unsubscribe function. */
  subscribe = (listener: () => void): (() => void) => {
    this.subscribers.add(listener);
    return () => {
      this.subscribers.delete(listener);
    };
  };

  private notify(): void {
    for (const listener of [...this.subscribers]) listener();
  }
}

/** The stack shared by every modal of this window. */
export const modalStack = new ModalStack();

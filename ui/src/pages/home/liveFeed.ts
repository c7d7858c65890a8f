// The Overview's per-second figures (the rate samples, the engine's totals and the number of
// connections), held outside the page's own state: the chart and the rate card follow them, so a
// sample renders those two alone instead of the whole page twice a second.
import { useSyncExternalStore } from "react";
import { keepSamples, type Sample } from "./model";

export interface LiveFigures {
  readonly samples: readonly Sample[];
  readonly totals: { readonly up: number | null; readonly down: number | null };
  readonly connections: number | null;
}

export class LiveFeed {
  private figures: LiveFigures = { samples: [], totals: { up: null, down: null }, connections: null };
  private readonly listeners = new Set<() => void>();

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  readonly snapshot = (): LiveFigures => this.figures;

  /** A new sample at the right end. */
  push(sample: Sample): void {
    this.set({ ...this.figures, samples: keepSamples([...this.figures.samples, sample]) });
  }

  /** Older samples (the engine's history) before those already held. */
  prepend(history: readonly Sample[]): void {
    this.set({ ...this.figures, samples: keepSamples([...keepSamples(history), ...this.figures.samples]) });
  }

  /** The engine's history in place of every sample held (a fresh read after the page was hidden). */
  replaceSamples(history: readonly Sample[]): void {
    this.set({ ...this.figures, samples: keepSamples(history) });
  }

  setConnections(totals: LiveFigures["totals"], connections: number | null): void {
    this.set({ ...this.figures, totals, connections });
  }

  private set(next: LiveFigures): void {
    this.figures = next;
    for (const listener of [...this.listeners]) listener();
  }
}

export function useLiveFigures(feed: LiveFeed): LiveFigures {
  return useSyncExternalStore(feed.subscribe, feed.snapshot);
}

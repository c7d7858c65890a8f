import { useEffect, useRef } from "react";

/** One pending timeout at most: scheduling again replaces the pending one. */
export class SingleTimer {
  private pending: ReturnType<typeof setTimeout> | undefined;

  schedule(action: () => void, delayMs: number): void {
    this.cancel();
    this.pending = setTimeout(() => {
      this.pending = undefined;
      action();
    }, delayMs);
  }

  cancel(): void {
    if (this.pending !== undefined) clearTimeout(this.pending);
    this.pending = undefined;
  }
}

/** A SingleTimer owned by the calling view; cancelled when the view goes away. */
export function useSingleTimer(): SingleTimer {
  const ref = useRef<SingleTimer | null>(null);
  ref.current ??= new SingleTimer();
  const timer = ref.current;
  useEffect(() => () => timer.cancel(), [timer]);
  return timer;
}

/**
 * Calls the most recent `callback` every `periodMs` while the calling view lives.
 * A new callback does not restart the period; a new period does.
 */
export function useIntervalRunner(callback: () => void, periodMs: number): void {
  const latest = useRef(callback);
  latest.current = callback;
  useEffect(() => {
    const id = setInterval(() => latest.current(), periodMs);
    return () => clearInterval(id);
  }, [periodMs]);
}

/** Generations per key, so that results of superseded asynchronous calls can be dropped. */
export class GenerationTracker {
  private readonly generations = new Map<string, number>();

  begin(key: string): number {
    return this.advance(key);
  }

  invalidate(key: string): number {
    return this.advance(key);
  }

  current(key: string, generation: number): boolean {
    return (this.generations.get(key) ?? 0) === generation;
  }

  private advance(key: string): number {
    const next = (this.generations.get(key) ?? 0) + 1;
    this.generations.set(key, next);
    return next;
  }
}

/** A GenerationTracker owned by the calling view. */
export function useGenerationTracker(): GenerationTracker {
  const ref = useRef<GenerationTracker | null>(null);
  ref.current ??= new GenerationTracker();
  return ref.current;
}

/**
 * Runs `work` once the work already queued (the render that asked for it, and its paint) is done:
 * in the browser's idle time where it offers one, else on the next turn of the event loop.
 * Answers the function that cancels it.
 */
export function afterFirstPaint(work: () => void): () => void {
  if (typeof requestIdleCallback === "function") {
    const id = requestIdleCallback(work, { timeout: 1000 });
    return () => cancelIdleCallback(id);
  }
  const id = setTimeout(work, 0);
  return () => clearTimeout(id);
}

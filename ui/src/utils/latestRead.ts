import { useCallback, useEffect, useMemo, useRef } from "react";

export interface LatestRead<A extends unknown[]> {
  /**
   * Starts a read. Reads are numbered: only the newest one started hands its answer to `apply` (or its
   * failure to `fail`); an older one that answers late is dropped, and so is every answer that comes
   * after the calling view went away. Resolves to whether this read's answer was applied (`apply` ran
   * through); a dropped read, a failure and a failing `apply` resolve to false.
   */
  read: (...args: A) => Promise<boolean>;
  /** Drops the answers of every read started so far (an action is about to change what they read). */
  drop: () => void;
  /** Whether the calling view is mounted. */
  mounted: { readonly current: boolean };
}

/**
 * Numbered reads for the calling view: `fetch` asks, `apply` takes the answer of the newest read,
 * `fail` its failure (or a failure of `apply`). The latest callbacks given are the ones used; `read` and `drop` stay the same
 * functions for the life of the view.
 */
export function useLatestRead<T, A extends unknown[] = []>(
  fetch: (...args: A) => Promise<T>,
  apply: (value: T, ...args: A) => void,
  fail: (error: unknown, ...args: A) => void,
): LatestRead<A> {
  const latest = useRef({ fetch, apply, fail });
  latest.current = { fetch, apply, fail };
  const mounted = useRef(false);
  const number = useRef(0);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      number.current += 1;
    };
  }, []);

  const read = useCallback(async (...args: A) => {
    const mine = ++number.current;
    const current = () => mounted.current && mine === number.current;
    try {
      const value = await latest.current.fetch(...args);
      if (!current()) return false;
      latest.current.apply(value, ...args);
      return true;
    } catch (error) {
      if (current()) latest.current.fail(error, ...args);
      return false;
    }
  }, []);

  const drop = useCallback(() => {
    number.current += 1;
  }, []);

  return useMemo(() => ({ read, drop, mounted }), [read, drop]);
}

// One value of the native side that a view reads on demand and that events may
// replace: the numbered reads of useLatestRead plus whether the value has loaded
// and whether its latest read failed.
import { useCallback, useMemo, useRef, useState } from "react";
import { logFailureOf } from "../ipc/diagLog";
import { useLatestRead } from "../utils/latestRead";

export interface ReadState {
  /** A read or an event has set the value at least once. */
  loaded: boolean;
  /** The latest read failed and no later read or event has set the value since. */
  failed: boolean;
}

export interface TrackedValue<T> {
  value: T;
  state: ReadState;
  /** The state as of now, for a caller that awaited reads within one render. */
  stateNow: () => ReadState;
  /**
   * Reads afresh. The answer is applied only while no newer read or event of the value came and
   * the view lives; resolves with the applied value, or null when nothing was applied.
   */
  read: () => Promise<{ value: T } | null>;
  /** A value an event brought: it wins over every read still under way. */
  set: (value: T) => void;
}

const PENDING: ReadState = { loaded: false, failed: false };
const LOADED: ReadState = { loaded: true, failed: false };

/**
 * A value read with `fetch` and shaped by `shape`. A failed read is logged under `label` and
 * marks the value failed, except while the command is not built yet (absent, as in the frame).
 */
export function useTrackedValue<R, T>(
  label: string,
  fetch: () => Promise<R>,
  shape: (reply: R) => T,
  initial: T,
): TrackedValue<T> {
  const [value, setValue] = useState<T>(initial);
  const [state, setState] = useState<ReadState>(PENDING);
  const stateRef = useRef(state);
  const applied = useRef<T>(initial);

  const settle = useCallback((next: ReadState) => {
    stateRef.current = next;
    setState(next);
  }, []);
  const take = (next: T) => {
    applied.current = next;
    setValue(next);
    settle(LOADED);
  };
  const latest = useLatestRead(
    fetch,
    (reply: R) => take(shape(reply)),
    (error: unknown) => {
      settle({ ...stateRef.current, failed: true });
      logFailureOf(label)(error);
    },
  );
  const takeRef = useRef(take);
  takeRef.current = take;

  const { read: readLatest, drop } = latest;
  const read = useCallback(async () => ((await readLatest()) ? { value: applied.current } : null), [readLatest]);
  const set = useCallback(
    (next: T) => {
      drop();
      takeRef.current(next);
    },
    [drop],
  );
  const stateNow = useCallback(() => stateRef.current, []);
  return useMemo(() => ({ value, state, stateNow, read, set }), [value, state, stateNow, read, set]);
}

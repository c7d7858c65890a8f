import { useEffect, useRef, useState } from "react";
import { ipcClient } from "../../../ipc/client";
import { notices } from "../../../notices/publisher";
import { useLatestRead } from "../../../utils/latestRead";
import { releaseSubscription, type Registration } from "../../../utils/subscriptions";

/** The native events after which a rule list is read again. */
export type RuleListEvent = "profileSwitched" | "profileUpdated" | "engineChanged" | "ruleSetsUpdated";

const FOLLOW: Record<RuleListEvent, (fn: () => void) => Registration> = {
  profileSwitched: (fn) => ipcClient.onProfileSwitched(fn),
  profileUpdated: (fn) => ipcClient.onProfileUpdated(fn),
  engineChanged: (fn) => ipcClient.onEngineChanged(fn),
  ruleSetsUpdated: (fn) => ipcClient.onRuleSetsUpdated(fn),
};

export interface RuleEditorOptions<T> {
  /** Reads the list. */
  load: () => Promise<T>;
  /** The notice source of a failed read (resolved by the next read that succeeds). */
  readSource: string;
  /** The events after which the list is read again. */
  follow: readonly RuleListEvent[];
  /** Takes a read answer besides showing it. */
  onRead?: (answer: T) => void;
}

export interface RuleEditor<T> {
  /** The last list read; null before the first answer. */
  list: T | null;
  /** The last read failed. */
  readFailed: boolean;
  /** The mark of the change running now, if any. */
  busy: string | null;
  read: () => Promise<boolean>;
  mounted: { readonly current: boolean };
  /** Whether a change runs now (known at once, before the next render). */
  changing: { readonly current: boolean };
  /** Runs `change` under `mark` unless another change runs: one change at a time. */
  run: (mark: string, change: () => Promise<void>) => Promise<void>;
}

/**
 * What the three rule editors share: the list read at mount and again after the events that change
 * it (only the newest read is shown), a failed read as a notice, and one change at a time with the
 * mark of the running one.
 */
export function useRuleEditor<T>({ load, readSource, follow, onRead }: RuleEditorOptions<T>): RuleEditor<T> {
  const [list, setList] = useState<T | null>(null);
  const [readFailed, setReadFailed] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  const inFlight = useRef(false);

  const { read, mounted } = useLatestRead(
    load,
    (answer) => {
      setList(answer);
      setReadFailed(false);
      onRead?.(answer);
      void notices.resolve(readSource);
    },
    (error) => {
      setReadFailed(true);
      void notices.error(error, readSource);
    },
  );

  const followed = follow.join(",");
  useEffect(() => {
    void read();
    const registrations = followed
      .split(",")
      .filter((name): name is RuleListEvent => name in FOLLOW)
      .map((name) => FOLLOW[name](() => void read()));
    return () => registrations.forEach(releaseSubscription);
  }, [read, followed]);

  const run = async (mark: string, change: () => Promise<void>) => {
    if (inFlight.current) return;
    inFlight.current = true;
    setBusy(mark);
    try {
      await change();
    } finally {
      inFlight.current = false;
      if (mounted.current) setBusy(null);
    }
  };

  return { list, readFailed, busy, read, mounted, changing: inFlight, run };
}

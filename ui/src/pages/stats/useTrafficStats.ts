// The Stats view's data: the report of the chosen range and the recording's control, each read
// under its own number (a reply that is not for the latest number is dropped, and every action
// bumps both numbers first, so that a slow reply never overwrites a newer state), the 30 s poll,
// and the pause and clear actions.
import { useCallback, useEffect, useRef, useState } from "react";
import { useText } from "../../i18n";
import { ipcClient } from "../../ipc/client";
import { publishNotice, resolveNotices, uiNotices } from "../../ipc/notices";
import { documentHidden, watchVisibility } from "../../utils/visibility";
import { readControl, readReport, type RangeDays, type StatsReport } from "./model";

export const POLL_MS = 30_000;

interface ShownReport {
  report: StatsReport;
  range: RangeDays;
}

function info(description: string, source: string) {
  void publishNotice({ kind: "info", description, source, operationId: source });
}

export function useTrafficStats() {
  const t = useText();
  const [range, setRange] = useState<RangeDays>(7);
  const rangeRef = useRef<RangeDays>(7);
  const [paused, setPaused] = useState<boolean | null>(null);
  const [shown, setShown] = useState<ShownReport | null>(null);
  const [loading, setLoading] = useState(true);
  const [loadFailed, setLoadFailed] = useState(false);
  const [busy, setBusy] = useState(false);
  const [clearing, setClearing] = useState(false);
  const busyRef = useRef(false);
  const loadSeq = useRef(0);
  const controlSeq = useRef(0);

  const load = useCallback(async (quiet: boolean) => {
    if (busyRef.current) return;
    const mine = ++loadSeq.current;
    const days = rangeRef.current;
    if (!quiet) {
      setLoading(true);
      setLoadFailed(false);
    }
    try {
      const report = readReport(await ipcClient.trafficStats(days));
      if (mine !== loadSeq.current) return;
      setShown({ report, range: days });
      setLoadFailed(false);
      void resolveNotices("stats-load");
    } catch (error) {
      if (mine !== loadSeq.current) return;
      setLoadFailed(true);
      if (!quiet) uiNotices.error(error, "stats-load");
    } finally {
      if (mine === loadSeq.current) setLoading(false);
    }
  }, []);

  const readControlState = useCallback(async () => {
    const mine = ++controlSeq.current;
    try {
      const control = readControl(await ipcClient.trafficStatsControl());
      if (mine !== controlSeq.current) return;
      setPaused(control.paused);
      if (control.warning) uiNotices.error(control.warning, "stats-control");
      else void resolveNotices("stats-control");
    } catch (error) {
      if (mine !== controlSeq.current) return;
      setPaused(null);
      uiNotices.error(error, "stats-control");
    }
  }, []);

  useEffect(() => {
    void readControlState();
    return () => {
      // Leaving the view drops every pending reply.
      loadSeq.current += 1;
      controlSeq.current += 1;
    };
  }, [readControlState]);

  // The 30 s poll rests while the document is hidden (the window closed to the status menu; the
  // statistics keep counting natively) and a quiet load brings the figures up to date as soon as
  // the view is seen again.
  useEffect(() => {
    rangeRef.current = range;
    void load(false);
    let timer: ReturnType<typeof setInterval> | undefined;
    const arm = () => {
      clearInterval(timer);
      timer = setInterval(() => void load(true), POLL_MS);
    };
    if (!documentHidden()) arm();
    const stopWatching = watchVisibility((hidden) => {
      clearInterval(timer);
      timer = undefined;
      if (hidden) return;
      void load(true);
      arm();
    });
    return () => {
      stopWatching();
      clearInterval(timer);
    };
  }, [range, load]);

  const runAction = async (kind: "clear" | "pause") => {
    if (busyRef.current) return;
    if (kind === "pause" && paused === null) return;
    busyRef.current = true;
    setBusy(true);
    loadSeq.current += 1;
    controlSeq.current += 1;
    const source = kind === "clear" ? "stats-clear" : "stats-control";
    try {
      if (kind === "clear") {
        setClearing(true);
        await ipcClient.clearTrafficStats();
        setShown(null);
        void readControlState();
        info(t("stats.cleared"), "stats-clear");
      } else {
        const next = !paused;
        await ipcClient.setTrafficStatsPaused(next);
        setPaused(next);
        info(next ? t("stats.pausedNotice") : t("stats.resumed"), "stats-control");
      }
    } catch (error) {
      uiNotices.error(error, source);
      void readControlState();
    } finally {
      setClearing(false);
      busyRef.current = false;
      setBusy(false);
      void load(true);
    }
  };

  const changeRange = (next: RangeDays) => setRange(next);

  const report = shown && shown.range === range ? shown.report : null;
  return { range, changeRange, paused, report, loading, loadFailed, busy, clearing, load, readControlState, runAction };
}

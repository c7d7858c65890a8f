// The diagnosis of the Diagnostics page: one run at a time, its rows as they arrive, the last
// result (kept for the window's life and stale after a minute or a connection change), and the
// fixes a failed row offers, each followed by a new run.
import { useCallback, useEffect, useRef, useState } from "react";
import { ipcClient } from "../../ipc/client";
import { resolveNotices, uiNotices } from "../../ipc/notices";
import { useNoticeSnapshot } from "../../notices/NotificationProvider";
import { requestNavigation } from "../../shell/navigation";
import { releaseSubscription } from "../../utils/subscriptions";
import { useLatestRead } from "../../utils/latestRead";
import { isStale, STALE_MS, type DiagnosisRow, type FaultRecords, type StoredResult } from "./model";

// The last result survives leaving and re-opening the page within the window's life.
let savedResult: StoredResult | null = null;

function newRunId(): string {
  return typeof crypto !== "undefined" && "randomUUID" in crypto
    ? crypto.randomUUID()
    : `${Date.now()}-${Math.random().toString(16).slice(2)}`;
}

/** The fault records, loaded on open, on their events and on focus; only the newest load counts. */
export function useFaultRecords() {
  const [faults, setFaults] = useState<FaultRecords | null>(null);
  // The hook's mounted flag serves the whole page.
  const { read: loadFaults, mounted } = useLatestRead(
    () => ipcClient.sysproxyFaultEvidence(),
    (answer) => {
      setFaults(answer && answer.latest ? answer : null);
      void resolveNotices("diagnostics-fault");
    },
    (error) => {
      setFaults(null);
      uiNotices.error(error, "diagnostics-fault");
    },
  );

  useEffect(() => {
    void loadFaults();
    const registrations = [
      ipcClient.onFaultEvidenceUpdated(() => void loadFaults()),
      ipcClient.onSysproxyStatus(() => void loadFaults()),
      ipcClient.onCoreStatus(() => void loadFaults()),
    ];
    const onFocus = () => void loadFaults();
    window.addEventListener("focus", onFocus);
    return () => {
      window.removeEventListener("focus", onFocus);
      for (const r of registrations) releaseSubscription(r);
    };
  }, [loadFaults]);

  return { faults, mounted };
}

export function useDiagnosisRun(
  revision: { readonly current: number },
  listeners: Promise<void> | null,
  mounted: { readonly current: boolean },
) {
  const [result, setResult] = useState<StoredResult | null>(savedResult);
  const [running, setRunning] = useState(false);
  const [progress, setProgress] = useState<DiagnosisRow[]>([]);
  const [checking, setChecking] = useState<string | null>(null);
  const [incomplete, setIncomplete] = useState(false);
  const [fixing, setFixing] = useState<DiagnosisRow | null>(null);
  const [, setTick] = useState(0);
  const runRef = useRef<string | null>(null);
  // A restart of the core runs, whoever started it (a fix, the status menu, a notice's action).
  const { history } = useNoticeSnapshot();
  const restarting = history.some((n) => n.operationId === "core-restart" && n.kind === "progress");
  const busy = fixing !== null || restarting;
  const run = useCallback(async () => {
    if (!mounted.current || runRef.current !== null || !listeners) return;
    const runId = newRunId();
    runRef.current = runId;
    setRunning(true);
    setIncomplete(false);
    setProgress([]);
    const startRevision = revision.current;
    let registration: ReturnType<typeof ipcClient.onDiagnosisProgress> | null = null;
    try {
      await listeners;
      registration = ipcClient.onDiagnosisProgress((event) => {
        if (runRef.current !== runId || event?.run_id !== runId || revision.current !== startRevision) return;
        if (event.result) {
          const row = event.result;
          setProgress((rows) => [...rows.filter((r) => r.id !== row.id), row]);
        } else {
          setChecking(event.id);
        }
      });
      await registration;
      if (revision.current !== startRevision) {
        setIncomplete(true);
        return;
      }
      const report = await ipcClient.runDiagnosis(runId);
      if (runRef.current !== runId || !mounted.current) return;
      if (revision.current === startRevision) {
        const stored = { ...report, completedAt: Date.now(), revision: startRevision };
        savedResult = stored;
        setResult(stored);
        void resolveNotices("diagnostics-operation");
      } else {
        setIncomplete(true);
      }
    } catch (error) {
      if (runRef.current === runId) {
        setIncomplete(true);
        uiNotices.error(error, "diagnostics-operation");
      }
    } finally {
      if (registration) releaseSubscription(registration);
      if (runRef.current === runId) {
        runRef.current = null;
        if (mounted.current) {
          setChecking(null);
          setRunning(false);
        }
      }
    }
  }, [listeners, revision, mounted]);

  // The result turns stale on time: a re-render at its 60-second age and on every focus.
  useEffect(() => {
    if (!result) return;
    const left = STALE_MS - (Date.now() - result.completedAt);
    const timer = left > 0 ? window.setTimeout(() => setTick((n) => n + 1), left + 10) : undefined;
    const onFocus = () => setTick((n) => n + 1);
    window.addEventListener("focus", onFocus);
    return () => {
      if (timer !== undefined) window.clearTimeout(timer);
      window.removeEventListener("focus", onFocus);
    };
  }, [result]);

  const fix = async (row: DiagnosisRow) => {
    if (!row.fix || !result || isStale(result, revision.current, Date.now()) || busy || running) return;
    setFixing(row);
    let rerun = true;
    try {
      if (row.fix === "start_core") {
        const [profile, engine] = await Promise.all([ipcClient.activeProfileId(), ipcClient.getEngineConfig()]);
        if (!mounted.current || !savedResult || isStale(savedResult, revision.current, Date.now())) {
          rerun = false;
          return;
        }
        if (!profile || engine.core_installed === false) {
          rerun = false;
          requestNavigation({ page: "home", control: "vl-first-connection" });
          return;
        }
        await ipcClient.coreStart();
      } else if (row.fix === "restart_core") {
        await ipcClient.coreRestart();
      } else if (row.fix === "enable_sysproxy") {
        await ipcClient.diagnosisEnableSysproxy();
      } else if (row.fix === "disable_sysproxy") {
        await ipcClient.diagnosisDisableSysproxy();
      }
      void resolveNotices("diagnostics-fix");
    } catch (error) {
      if (row.fix === "start_core") uiNotices.error(error, "diagnostics-fix");
    } finally {
      if (mounted.current) setFixing(null);
      if (rerun) queueMicrotask(() => void run());
    }
  };

  return { result, running, progress, checking, incomplete, fixing, restarting, busy, run, fix };
}

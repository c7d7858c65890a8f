// The Diagnostics page: runs the seven-check diagnosis and shows its rows as they arrive, offers
// each failure's fix and a link to the troubleshooting guide, keeps the last result for a minute,
// and in its investigation tools shows the system-proxy fault records and the DNS probe panel.
import { useCallback, useEffect, useRef, useState } from "react";
import { currentLanguage, useText } from "../../i18n";
import { ipcClient } from "../../ipc/client";
import { resolveNotices, uiNotices } from "../../ipc/notices";
import { Button, Modal, PageHead, ProgressRing } from "../../kit";
import { requestNavigation } from "../../shell/navigation";
import { CHECK_IDS } from "./checks";
import { releaseSubscription } from "../../utils/subscriptions";
import { useCopyFeedback } from "../../utils/copy";
import { useLatestRead } from "../../utils/latestRead";
import { DnsProbePanel } from "./DnsProbePanel";
import {
  failedRows,
  guideLink,
  isStale,
  observedEndpoints,
  outcomeClass,
  outcomeScreenText,
  probeLayers,
  recordState,
  reportText,
  STALE_MS,
  TOTAL_CHECKS,
  type DiagnosisRow,
  type FaultEvidence,
  type FaultRecords,
  type ProbeEvidence,
  type StoredResult,
} from "./model";
import "./diagnostics.css";

export interface DiagnosticsProps {
  revision: { readonly current: number };
  listeners: Promise<void> | null;
  appVersion: string;
}

// The last result survives leaving and re-opening the page within the window's life.
let savedResult: StoredResult | null = null;


function newRunId(): string {
  return typeof crypto !== "undefined" && "randomUUID" in crypto
    ? crypto.randomUUID()
    : `${Date.now()}-${Math.random().toString(16).slice(2)}`;
}

export function Diagnostics({ revision, listeners, appVersion }: DiagnosticsProps) {
  const t = useText();
  const [result, setResult] = useState<StoredResult | null>(savedResult);
  const [running, setRunning] = useState(false);
  const [progress, setProgress] = useState<DiagnosisRow[]>([]);
  const [checking, setChecking] = useState<string | null>(null);
  const [incomplete, setIncomplete] = useState(false);
  const [fixing, setFixing] = useState<DiagnosisRow | null>(null);
  const [faults, setFaults] = useState<FaultRecords | null>(null);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [, setTick] = useState(0);
  const runRef = useRef<string | null>(null);
  const copy = useCopyFeedback("diagnostics-summary-copy");

  // The fault records, loaded on open, on their events and on focus; only the newest load counts.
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

  const now = Date.now();
  const stale = result !== null && isStale(result, revision.current, now);
  const current = !running && !incomplete && result !== null && !stale;
  const shownRows = running ? progress : (result?.rows ?? []);
  const failed = failedRows(shownRows);
  const blocker = failed[0] ?? null;
  const busy = fixing !== null;
  const busyLabel =
    fixing?.fix === "restart_core"
      ? t("core.restarting")
      : fixing?.fix === "start_core"
        ? t("diag.startingCore")
        : t("diag.switchingProxy");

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
  }, [listeners, revision]);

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

  const openGuide = async (id: string) => {
    try {
      await ipcClient.openDiagnosisGuide(guideLink(id, currentLanguage()));
    } catch (error) {
      uiNotices.error(error, "diagnostics-guide");
    }
  };

  let headline: string;
  if (running) headline = t("diag.progress", { done: progress.length, total: TOTAL_CHECKS });
  else if (incomplete) headline = t("diag.incomplete");
  else if (stale) headline = t("diag.stale");
  else if (blocker) headline = t("diag.resultIssues", { n: failed.length });
  else if (shownRows.some((r) => !r.skipped)) headline = t("diag.applicableOk");
  else headline = t("diag.title");

  const runLabel = running
    ? t("diag.running")
    : busy
      ? busyLabel
      : result || incomplete
        ? t("diag.rerun")
        : t("diag.run");
  const latestOngoing = faults?.latest ? recordState(faults.latest) === "ongoing" : false;
  const passedMark = current && shownRows.some((r) => !r.skipped) && failed.length === 0;
  const report = reportText(t, result, stale || incomplete, appVersion, faults);

  return (
    <section className="vl-diagnostics-page">
      <PageHead title={t("diag.title")} meta={t("diag.hint")}>
        {(result || faults?.latest) && !running && (
          <Button onClick={() => setDialogOpen(true)} id="vl-diag-preview">
            {t("diag.summaryPreview")}
          </Button>
        )}
        <Button variant="primary" disabled={!listeners} loading={running || busy} onClick={() => void run()} id="vl-diag-run">
          {runLabel}
        </Button>
      </PageHead>
      <div className="vl-diag-content" aria-label={t("diag.content")}>
        <section className="vl-diag-section">
          <h2>{t("diag.current")}</h2>
          {shownRows.length === 0 && !incomplete && !running ? (
            <div className="vl-diag-idle">
              <strong>{t("diag.emptyTitle")}</strong>
              <p>{busy ? busyLabel : t("diag.emptyHint")}</p>
            </div>
          ) : (
            <>
              <div className="vl-diag-band" data-state={running ? "running" : passedMark ? "passed" : "attention"}>
                {running ? (
                  <ProgressRing value={(progress.length / TOTAL_CHECKS) * 100} label={headline} />
                ) : (
                  <span className="vl-diag-mark">{passedMark ? "✓" : "!"}</span>
                )}
                <div>
                  <strong className="vl-diag-headline">{headline}</strong>
                  {latestOngoing && <span className="vl-diag-chip">{t("diag.ongoingFaultChip")}</span>}
                  {!running && result && (
                    <p className="vl-diag-meta">
                      {t("diag.checkedAt", { time: new Date(result.completedAt).toLocaleString() })}
                      {current && blocker && ` · ${t("diag.firstBlockerMeta", { check: t(`check.${blocker.id}`) })}`}
                    </p>
                  )}
                </div>
              </div>
              <ol className="vl-diag-rows">
                {CHECK_IDS.map((id) => {
                  const row = shownRows.find((r) => r.id === id) ?? null;
                  const state = row ? (row.skipped ? "skipped" : row.ok ? "passed" : "failed") : "pending";
                  const stateText = row
                    ? t(`diag.${state}`)
                    : running && checking === id
                      ? t("diag.checking")
                      : incomplete
                        ? t("diag.incomplete")
                        : t("diag.pending");
                  const isBlocker = current && blocker?.id === id;
                  return (
                    <li key={id} id={`vl-check-${id}`} tabIndex={-1} className="vl-diag-row" data-state={state}>
                      <span className="vl-diag-row-mark" data-state={state} />
                      <div className="vl-diag-row-main">
                        <span className="vl-diag-row-name">
                          {t(`check.${id}`)}
                          {isBlocker && <span className="vl-diag-prio">{t("diag.prio")}</span>}
                        </span>
                        {row && <span className="vl-diag-row-detail vl-selectable">{row.detail}</span>}
                        {state === "failed" && !running && result && (
                          <button type="button" className="vl-diag-guide" onClick={() => void openGuide(id)}>
                            {t("diag.summaryGuide")}
                          </button>
                        )}
                      </div>
                      <span className="vl-diag-row-state">{stateText}</span>
                      {state === "failed" && row?.fix && current && (
                        <Button
                          size="small"
                          loading={fixing?.id === id}
                          disabled={busy}
                          onClick={() => void fix(row)}
                          className="vl-diag-fix"
                        >
                          {t(`diag.fix.${row.fix}`)}
                        </Button>
                      )}
                      {isBlocker && id === "config_renders" && !row?.fix && (
                        <Button size="small" onClick={() => window.dispatchEvent(new CustomEvent("vl:goto", { detail: "profiles" }))}>
                          {t("diag.openConfig")}
                        </Button>
                      )}
                    </li>
                  );
                })}
              </ol>
            </>
          )}
        </section>
        <section className="vl-diag-section">
          <h2>{t("diag.tools")}</h2>
          <p className="vl-diag-meta">{t("diag.toolsHint")}</p>
          {faults?.latest && <FaultCard records={faults} />}
          <DnsProbePanel revision={revision} />
        </section>
      </div>
      <Modal
        open={dialogOpen}
        title={t("diag.summaryPreview")}
        onCancel={() => {
          setDialogOpen(false);
          copy.clear();
        }}
        footer={
          <div className="actions">
            <Button variant="primary" onClick={() => void copy.copy("summary", () => report)}>
              {copy.copied === "summary" ? t("workflow.copied") : t("diag.summaryCopy")}
            </Button>
          </div>
        }
      >
        <pre className="vl-diag-report vl-mono vl-selectable">{report}</pre>
      </Modal>
    </section>
  );
}

function localTime(ms: number): string {
  const lang = currentLanguage();
  return new Date(ms).toLocaleString(lang === "en" || lang.startsWith("en-") ? "en-US" : "zh-CN");
}

function Pill({ ok, text }: { ok: boolean; text: string }) {
  return (
    <span className="vl-fault-pill" data-tone={ok ? "ok" : "bad"}>
      {text}
    </span>
  );
}

function EvidenceCells({ evidence }: { evidence: ProbeEvidence }) {
  const t = useText();
  return (
    <>
      <Pill ok={outcomeClass(evidence.primary) === "ok"} text={outcomeScreenText(t, evidence.primary)} />
      {evidence.review ? (
        <Pill ok={outcomeClass(evidence.review) === "ok"} text={outcomeScreenText(t, evidence.review)} />
      ) : (
        <span className="vl-fault-na">—</span>
      )}
    </>
  );
}

function FaultGrid({ record }: { record: FaultEvidence }) {
  const t = useText();
  const observed = observedEndpoints(record.sysproxyObserved);
  return (
    <div className="vl-fault-grid-wrap">
      <div className="vl-fault-grid" role="table">
        <span role="columnheader">{t("fault.layerHeader")}</span>
        <span role="columnheader">{t("fault.primary")}</span>
        <span role="columnheader">{t("fault.review")}</span>
        <span>{t("fault.mixedPort")}</span>
        <Pill ok={record.mixedPortOk} text={t(record.mixedPortOk ? "fault.class.ok" : "fault.class.connect")} />
        <span className="vl-fault-na">—</span>
        <span>{t("fault.controller")}</span>
        <Pill ok={outcomeClass(record.controller) === "ok"} text={outcomeScreenText(t, record.controller)} />
        <span className="vl-fault-na">—</span>
        <span>{t("fault.directCn")}</span>
        <EvidenceCells evidence={record.directCn} />
        <span>{t("fault.directGlobal")}</span>
        <EvidenceCells evidence={record.directGlobal} />
        <span>{t("fault.proxyHttps")}</span>
        <EvidenceCells evidence={record.proxyHttps} />
      </div>
      {record.recovery && (
        <p className="vl-diag-meta">
          {t("fault.recoveryProbe")}：{t("fault.primary")} {outcomeScreenText(t, record.recovery.proxyHttps.primary)}
          {record.recovery.proxyHttps.review &&
            ` · ${t("fault.review")} ${outcomeScreenText(t, record.recovery.proxyHttps.review)}`}
          {` · ${localTime(record.recovery.atMs)}`}
        </p>
      )}
      {record.legacy && (
        <p className="vl-diag-meta">
          {record.resolvedAtMs !== null && !record.recovery && `${t("fault.resolvedAt")}：${localTime(record.resolvedAtMs)} · `}
          {t("fault.legacyNote")}
        </p>
      )}
      <p className="vl-diag-meta">{t("fault.pathUnverified")}</p>
      {observed.kind === "same" && (
        <p className="vl-fault-observed">
          {t("fault.observed")}：{t("fault.observedAll", { n: observed.total })}
          {observed.chips.map((c) => (
            <span key={c.name} className="vl-fault-chip">
              {c.name}
              {c.count > 1 ? ` ×${c.count}` : ""} → {observed.endpoint}
            </span>
          ))}
        </p>
      )}
      {observed.kind === "list" && (
        <p className="vl-fault-observed">
          {t("fault.observed")}：{observed.text}
        </p>
      )}
    </div>
  );
}

function FaultCard({ records }: { records: FaultRecords }) {
  const t = useText();
  const [open, setOpen] = useState(false);
  const latest = records.latest;
  const layers = probeLayers(latest);
  const state = recordState(latest);
  return (
    <section className={`vl-fault-card vl-card${open ? " open" : ""}`} aria-label={t("fault.title")}>
      <button type="button" className="vl-fault-toggle" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <span className="vl-fault-chev" aria-hidden="true">
          ›
        </span>
        <span className="vl-diag-disclosure-text">
          <span className="vl-diag-disclosure-title">{t("fault.title")}</span>
          <span className="vl-fault-sum">
            {t("fault.startedAt")} {localTime(latest.startedAtMs)} · {t("fault.probeLayers", { n: layers.length })} ·{" "}
            {t("fault.probeFailed", { n: layers.filter((l) => !l.passed).length })}
          </span>
        </span>
        <span className="vl-fault-state" data-state={state}>
          {t(`fault.${state}`)}
        </span>
      </button>
      {open && (
        <div className="vl-fault-body">
          <FaultGrid record={latest} />
          {records.previous && (
            <details className="vl-fault-previous">
              <summary>
                {t("fault.previous")} · {localTime(records.previous.startedAtMs)}
              </summary>
              <span className="vl-fault-state" data-state={recordState(records.previous)}>
                {t(`fault.${recordState(records.previous)}`)}
              </span>
              <FaultGrid record={records.previous} />
            </details>
          )}
        </div>
      )}
    </section>
  );
}

// The Diagnostics page: runs the seven-check diagnosis and shows its rows as they arrive, offers
// each failure's fix and a link to the troubleshooting guide, keeps the last result for a minute,
// and in its investigation tools shows the system-proxy fault records and the DNS probe panel.
import { useState } from "react";
import { currentLanguage, useText } from "../../i18n";
import { ipcClient } from "../../ipc/client";
import { uiNotices } from "../../ipc/notices";
import { Button, Modal, PageHead, ProgressRing } from "../../kit";
import { noticeText } from "../../notices/texts";
import { useCopyFeedback } from "../../utils/copy";
import { CheckRows } from "./CheckRows";
import { DnsProbePanel } from "./DnsProbePanel";
import { FaultCard } from "./FaultCard";
import { failedRows, guideLink, isStale, recordState, reportText, TOTAL_CHECKS } from "./model";
import { useDiagnosisRun, useFaultRecords } from "./useDiagnosis";
import "./diagnostics.css";

export interface DiagnosticsProps {
  revision: { readonly current: number };
  listeners: Promise<void> | null;
  appVersion: string;
}

export function Diagnostics({ revision, listeners, appVersion }: DiagnosticsProps) {
  const t = useText();
  const { faults, mounted } = useFaultRecords();
  const { result, running, progress, checking, incomplete, fixing, restarting, busy, run, fix } = useDiagnosisRun(
    revision,
    listeners,
    mounted,
  );
  const [dialogOpen, setDialogOpen] = useState(false);
  const copy = useCopyFeedback("diagnostics-summary-copy");

  const stale = result !== null && isStale(result, revision.current, Date.now());
  const current = !running && !incomplete && result !== null && !stale;
  const shownRows = running ? progress : (result?.rows ?? []);
  const failed = failedRows(shownRows);
  const blocker = failed[0] ?? null;
  // The restart's words are the notice's own ("Restarting core…").
  const busyLabel =
    restarting || fixing?.fix === "restart_core"
      ? noticeText("core.restarting")
      : t(fixing?.fix === "start_core" ? "diag.startingCore" : "diag.switchingProxy");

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
        <Button
          variant="primary"
          disabled={!listeners}
          loading={running || busy}
          onClick={() => void run()}
          id="vl-diag-run"
        >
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
              <CheckRows
                rows={shownRows}
                running={running}
                checking={checking}
                incomplete={incomplete}
                current={current}
                hasResult={result !== null}
                blocker={blocker}
                fixing={fixing}
                busy={busy}
                onFix={(row) => void fix(row)}
                onGuide={(id) => void openGuide(id)}
              />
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

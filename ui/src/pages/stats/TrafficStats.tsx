// The Stats view of the Monitor page: on-device traffic per local day over 1, 7 or 30 days, the
// busiest domains and nodes, and the recording's pause and clear.
import { useText } from "../../i18n";
import { Button, Icon, PageHead, Segments } from "../../kit";
import { periodTotals, RANGES, type RangeDays } from "./model";
import { RANGE_KEYS, ReportView } from "./StatsReport";
import { useTrafficStats } from "./useTrafficStats";
import "./stats.css";

export { POLL_MS } from "./useTrafficStats";

export function TrafficStats() {
  const t = useText();
  const { range, changeRange, paused, report, loading, loadFailed, busy, clearing, load, readControlState, runAction } =
    useTrafficStats();
  const totals = report ? periodTotals(report) : { up: 0, down: 0 };
  const total = totals.up + totals.down;

  let body;
  if (!report) {
    body = (
      <div className="vl-empty">
        {loading ? t("stats.loading") : loadFailed ? t("stats.loadFailed") : t("stats.empty")}
      </div>
    );
  } else if (total === 0) {
    body = (
      <div className="vl-empty">
        <h2>{t("stats.emptyTitle")}</h2>
        <p>{t("stats.empty")}</p>
      </div>
    );
  } else {
    body = <ReportView key={range} report={report} range={range} totals={totals} total={total} />;
  }

  return (
    <section className="vl-stats-page">
      <PageHead title={t("stats.title")} meta={t("stats.localHint")}>
        <Segments<RangeDays>
          label={t("stats.range")}
          size="compact"
          value={range}
          options={RANGES.map((days) => ({ value: days, label: t(RANGE_KEYS[days]) }))}
          onChange={changeRange}
        />
        <Button
          size="small"
          className="vl-stats-refresh"
          disabled={busy}
          aria-busy={loading ? true : undefined}
          onClick={() => {
            void load(false);
            void readControlState();
          }}
        >
          <Icon name="refresh" size={14} className={loading ? "vl-spin" : undefined} />
          {t("stats.refresh")}
        </Button>
        <Button size="small" disabled={paused === null || busy} onClick={() => void runAction("pause")}>
          {paused ? t("stats.resumeRecord") : t("stats.pauseRecord")}
        </Button>
        <Button
          size="small"
          tone="danger"
          disabled={busy}
          aria-busy={clearing ? true : undefined}
          onClick={() => void runAction("clear")}
        >
          {t("stats.clearLocal")}
        </Button>
      </PageHead>
      {paused === true && <p className="vl-stats-note">{t("stats.pausedActive")}</p>}
      {loadFailed && (
        <p className="vl-stats-failed" role="status">
          {t("stats.loadFailed")}
          {report ? ` · ${t("stats.previous")}` : ""}
          <Button size="small" onClick={() => void load(false)}>
            {t("stats.retry")}
          </Button>
        </p>
      )}
      {body}
      <p className="vl-control-note vl-stats-sample">{t("stats.sampleNote")}</p>
    </section>
  );
}

// The Stats view of the Monitor page: on-device traffic per local day over 1, 7 or 30 days, the
// busiest domains and nodes, and the recording's pause and clear.
//
// Loads and control reads are numbered; a reply that is not for the latest number is dropped, and
// every action bumps both numbers first, so that a slow reply never overwrites a newer state.
import { useCallback, useEffect, useRef, useState } from "react";
import { useText, type Lookup } from "../../i18n";
import { ipcClient } from "../../ipc/client";
import { publishNotice, resolveNotices, uiNotices } from "../../ipc/notices";
import { Button, Icon, NodeName, PageHead, Segments } from "../../kit";
import { formatBytes } from "../../utils/format";
import { documentHidden, watchVisibility } from "../../utils/visibility";
import {
  OTHER_KEY,
  RANGES,
  dayBars,
  monthDay,
  periodTotals,
  readControl,
  readReport,
  scaleTop,
  sharePercent,
  type Amount,
  type RangeDays,
  type StatsReport,
} from "./model";
import "./stats.css";

export const POLL_MS = 30_000;

const RANGE_KEYS: Readonly<Record<RangeDays, string>> = { 1: "stats.rangeToday", 7: "stats.range7d", 30: "stats.range30d" };

interface ShownReport {
  report: StatsReport;
  range: RangeDays;
}

function info(description: string, source: string) {
  void publishNotice({ kind: "info", description, source, operationId: source });
}

function Ranking({ t, title, entries, total, nodes }: { t: Lookup; title: string; entries: Amount[]; total: number; nodes: boolean }) {
  return (
    <section className="vl-stats-ranking vl-card">
      <header>
        <h3>{title}</h3>
        <span className="vl-th">{t("stats.share")}</span>
      </header>
      {entries.length === 0 ? (
        <p className="vl-stats-none">{t("stats.noData")}</p>
      ) : (
        <ol>
          {entries.map((entry) => {
            const sum = entry.up + entry.down;
            const share = sharePercent(sum, total);
            return (
              <li key={entry.key} className="vl-stats-rank">
                <span className="vl-stats-rank-key" title={entry.key === OTHER_KEY ? undefined : entry.key}>
                  {entry.key === OTHER_KEY ? t("stats.otherBucket") : nodes ? <NodeName name={entry.key} /> : entry.key}
                </span>
                <span className="vl-mono">{formatBytes(sum)}</span>
                <span className="vl-stats-rank-dir vl-mono">
                  {`↑ ${formatBytes(entry.up)}`} {`↓ ${formatBytes(entry.down)}`}
                </span>
                <span className="vl-stats-rank-share vl-mono">{`${share.toFixed(1)}%`}</span>
                <span className="vl-stats-share-bar" aria-hidden="true">
                  <span style={{ width: `${Math.min(100, share)}%` }} />
                </span>
              </li>
            );
          })}
        </ol>
      )}
    </section>
  );
}

export function TrafficStats() {
  const t = useText();
  const [range, setRange] = useState<RangeDays>(7);
  const rangeRef = useRef<RangeDays>(7);
  const [paused, setPaused] = useState<boolean | null>(null);
  const [shown, setShown] = useState<ShownReport | null>(null);
  const [selectedDay, setSelectedDay] = useState<string | null>(null);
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
        setSelectedDay(null);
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

  const changeRange = (next: RangeDays) => {
    setSelectedDay(null);
    setRange(next);
  };

  const report = shown && shown.range === range ? shown.report : null;
  const totals = report ? periodTotals(report) : { up: 0, down: 0 };
  const total = totals.up + totals.down;

  let body;
  if (!report) {
    body = <div className="vl-empty">{loading ? t("stats.loading") : loadFailed ? t("stats.loadFailed") : t("stats.empty")}</div>;
  } else if (total === 0) {
    body = (
      <div className="vl-empty">
        <h2>{t("stats.emptyTitle")}</h2>
        <p>{t("stats.empty")}</p>
      </div>
    );
  } else {
    const bars = dayBars(report, range, new Date());
    const top = scaleTop(report);
    const selected = bars.find((b) => b.key === selectedDay) ?? bars[bars.length - 1]!;
    body = (
      <>
        <section className="vl-stats-overview vl-card">
          <p>
            {t(RANGE_KEYS[range])} · {t("stats.observed")} <b className="vl-mono">{formatBytes(total)}</b>
          </p>
          <p className="vl-stats-split">
            <span>
              {t("stats.download")} <b className="vl-mono">{formatBytes(totals.down)}</b>
            </span>
            <span>
              {t("stats.upload")} <b className="vl-mono">{formatBytes(totals.up)}</b>
            </span>
          </p>
        </section>
        <section className="vl-stats-daily vl-card">
          <header>
            <h3>{t("stats.daily")}</h3>
            <span className="vl-stats-selected">
              {selected.key} · {selected.missing ? t("stats.noData") : formatBytes(selected.total)}
            </span>
          </header>
          <div className="vl-stats-chart">
            <div className="vl-stats-scale vl-mono" aria-hidden="true">
              <span>{formatBytes(top)}</span>
              <span>{formatBytes(top / 2)}</span>
              <span>0 B</span>
            </div>
            <div className="vl-stats-bars">
              {bars.map((bar) => {
                const label = bar.missing
                  ? `${bar.key} · ${t("stats.noData")}`
                  : `${bar.key} · ↓ ${formatBytes(bar.down)} · ↑ ${formatBytes(bar.up)}`;
                const height = Math.min(100, (bar.total / top) * 100);
                return (
                  <button
                    key={bar.key}
                    type="button"
                    className="vl-stats-bar"
                    aria-label={label}
                    title={label}
                    aria-pressed={bar.key === selected.key}
                    data-missing={bar.missing ? "" : undefined}
                    onClick={() => setSelectedDay(bar.key)}
                  >
                    <span className="vl-stats-bar-fill" style={{ height: `${height}%` }}>
                      <span className="vl-stats-bar-up" style={{ flexGrow: bar.up }} />
                      <span className="vl-stats-bar-down" style={{ flexGrow: bar.down }} />
                    </span>
                  </button>
                );
              })}
            </div>
          </div>
          <div className="vl-stats-axis vl-mono">
            <span>{monthDay(bars[0]!.key)}</span>
            <span>{monthDay(bars[bars.length - 1]!.key)}</span>
          </div>
        </section>
        <div className="vl-stats-rankings">
          <Ranking t={t} title={t("stats.topDomains")} entries={report.domains} total={total} nodes={false} />
          <Ranking t={t} title={t("stats.topNodes")} entries={report.nodes} total={total} nodes />
        </div>
      </>
    );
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
        <Button size="small" tone="danger" disabled={busy} aria-busy={clearing ? true : undefined} onClick={() => void runAction("clear")}>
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

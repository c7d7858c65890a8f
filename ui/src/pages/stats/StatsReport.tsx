// The Stats view's report: the period's totals, the daily bars with the chosen day, and the
// busiest domains and nodes.
import { useState } from "react";
import { useText, type Lookup } from "../../i18n";
import { NodeName } from "../../kit";
import { formatBytes } from "../../utils/format";
import {
  OTHER_KEY,
  dayBars,
  monthDay,
  scaleTop,
  sharePercent,
  type Amount,
  type RangeDays,
  type StatsReport,
} from "./model";

export const RANGE_KEYS: Readonly<Record<RangeDays, string>> = {
  1: "stats.rangeToday",
  7: "stats.range7d",
  30: "stats.range30d",
};

function Ranking({
  t,
  title,
  entries,
  total,
  nodes,
}: {
  t: Lookup;
  title: string;
  entries: Amount[];
  total: number;
  nodes: boolean;
}) {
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

export interface ReportViewProps {
  report: StatsReport;
  range: RangeDays;
  totals: { up: number; down: number };
  total: number;
}

/** A report with traffic in it; the chosen day starts at the newest and resets with the range (the view is keyed by it). */
export function ReportView({ report, range, totals, total }: ReportViewProps) {
  const t = useText();
  const [selectedDay, setSelectedDay] = useState<string | null>(null);
  const bars = dayBars(report, range, new Date());
  const top = scaleTop(report);
  const selected = bars.find((b) => b.key === selectedDay) ?? bars[bars.length - 1]!;
  return (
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

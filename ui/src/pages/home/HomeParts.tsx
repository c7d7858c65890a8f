// The Overview's drawn parts: the pulse lines of the connection path, the traffic chart, the
// rate card and the terminal proxy copy.
import { useEffect, useRef, useState } from "react";
import { useText } from "../../i18n";
import { Button, Icon, Popover } from "../../kit";
import { requestNavigation } from "../../shell/navigation";
import { formatBytes } from "../../utils/format";
import { useCopyFeedback } from "../../utils/copy";
import {
  axisLabels,
  CHART_HEIGHT,
  CHART_WIDTH,
  chartPath,
  chartScale,
  defaultShell,
  GRID_YS,
  isTerminalShell,
  MAX_SAMPLES,
  pulsePath,
  SHELL_LABELS,
  terminalCommand,
  TERMINAL_SHELL_KEY,
  TERMINAL_SHELLS,
  type Sample,
  type TerminalShell,
} from "./model";
import { useLiveFigures, type LiveFeed } from "./liveFeed";

/** One connector of the path: redrawn only when its measured width changes. */
export function PulseLine({ side, state }: { side: "a" | "b"; state: string }) {
  const ref = useRef<HTMLDivElement | null>(null);
  const [width, setWidth] = useState(0);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const measure = () => setWidth((w) => (w === el.clientWidth ? w : el.clientWidth));
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  const d = pulsePath(width);
  return (
    <div ref={ref} className={`vl-route-line vl-route-line-${side}`} data-state={state} aria-hidden="true">
      <svg className="vl-ecg-svg" width={width} height={28} viewBox={`0 0 ${width} 28`}>
        <path className="vl-ecg-base" d={d} strokeWidth={1} fill="none" />
        <path className={`vl-ecg-glow vl-ecg-seg-${side}`} d={d} strokeWidth={2.4} fill="none" pathLength={100} />
        <path className={`vl-ecg-pulse vl-ecg-seg-${side}`} d={d} strokeWidth={1.35} fill="none" pathLength={100} />
      </svg>
    </div>
  );
}

/** The last 120 s of the rate, right-aligned: nothing is drawn with fewer than 2 samples. */
export function TrafficChart({ samples }: { samples: readonly Sample[] }) {
  const t = useText();
  const top = chartScale(samples);
  const labels = axisLabels(top);
  const up = chartPath(
    samples.map((s) => s.up),
    top,
  );
  const down = chartPath(
    samples.map((s) => s.down),
    top,
  );
  return (
    <section className="vl-card vl-chart-only" aria-label={t("studio.trend")}>
      <div className="vl-chart-head">
        <h2 className="vl-home-card-title">
          {t("studio.trend")} <small>{`${t("studio.lastMinute")} · KB/s`}</small>
        </h2>
        <div className="vl-chart-legend">
          <span>
            <i className="vl-rate-swatch down" /> {t("studio.download")}
          </span>
          <span>
            <i className="vl-rate-swatch up" /> {t("studio.upload")}
          </span>
        </div>
      </div>
      <div className="vl-chart-drawing">
        <div className="vl-chart-axis" aria-hidden="true">
          {labels.map((l, i) => (
            <span key={i}>{l}</span>
          ))}
        </div>
        <svg
          className="vl-traffic-plot"
          viewBox={`0 0 ${CHART_WIDTH} ${CHART_HEIGHT}`}
          preserveAspectRatio="none"
          data-samples={samples.length}
          role="img"
          aria-label={t("studio.trend")}
        >
          {GRID_YS.map((y) => (
            <line key={y} x1={0} x2={CHART_WIDTH} y1={y} y2={y} stroke="var(--vl-line)" strokeWidth={1} />
          ))}
          {down && (
            <path
              className="vl-chart-down"
              d={down}
              fill="none"
              stroke="var(--vl-down)"
              strokeWidth={1.4}
              opacity={0.9}
            />
          )}
          {up && <path className="vl-chart-up" d={up} fill="none" stroke="var(--vl-up)" strokeWidth={1.6} />}
        </svg>
      </div>
      <div className="vl-chart-foot" aria-hidden="true">
        <span>{t("studio.secondsAgo", { seconds: String(MAX_SAMPLES) })}</span>
        <span>{t("studio.secondsAgo", { seconds: "60" })}</span>
        <span>{t("studio.now")}</span>
      </div>
    </section>
  );
}

/** The chart of the live feed: renders with each sample, without the page around it. */
export function LiveTrafficChart({ feed }: { feed: LiveFeed }) {
  return <TrafficChart samples={useLiveFigures(feed).samples} />;
}

/** The rate card of the live feed: its rates, totals and connections render without the page. */
export function LiveRateCard({ feed, ...props }: Pick<RateCardProps, "dot" | "stateText"> & { feed: LiveFeed }) {
  const { samples, totals, connections } = useLiveFigures(feed);
  return (
    <RateCard
      {...props}
      latest={samples.length > 0 ? samples[samples.length - 1]! : null}
      totalDown={totals.down}
      totalUp={totals.up}
      connections={connections}
    />
  );
}

export interface RateCardProps {
  dot: "ok" | "bad" | "idle";
  stateText: string;
  latest: Sample | null;
  totalDown: number | null;
  totalUp: number | null;
  connections: number | null;
}

export function RateCard({ dot, stateText, latest, totalDown, totalUp, connections }: RateCardProps) {
  const t = useText();
  const rate = (v: number | undefined) => `${formatBytes(v ?? 0)}/s`;
  return (
    <section className="vl-card vl-rate-card" aria-label={t("home.rate")}>
      <div className="vl-home-card-title">
        <h2>{t("home.rate")}</h2>
        <span className="vl-rate-state">
          <span className={`vl-dot ${dot}`} aria-hidden="true" />
          {stateText}
        </span>
      </div>
      <div className="vl-rate-pair">
        <div className="vl-rate-tile" data-direction="down">
          <span className="vl-rate-label">
            <i className="vl-rate-swatch down" /> {t("studio.download")}
          </span>
          <b>{rate(latest?.down)}</b>
        </div>
        <div className="vl-rate-tile" data-direction="up">
          <span className="vl-rate-label">
            <i className="vl-rate-swatch up" /> {t("studio.upload")}
          </span>
          <b>{rate(latest?.up)}</b>
        </div>
      </div>
      <div className="vl-rate-foot">
        <dl className="vl-session-strip" title={t("home.coreTotalsHint")}>
          <div>
            <dt>{t("home.coreTotalDown")}</dt>
            <dd>{formatBytes(totalDown)}</dd>
          </div>
          <div>
            <dt>{t("home.coreTotalUp")}</dt>
            <dd>{formatBytes(totalUp)}</dd>
          </div>
          <div>
            <dt>{t("home.connections")}</dt>
            <dd>{connections == null ? "—" : connections.toLocaleString()}</dd>
          </div>
        </dl>
        <div className="vl-rate-links">
          <button type="button" className="vl-rate-link" onClick={() => requestNavigation({ page: "stats" })}>
            {t("home.quickStats")}
          </button>
          <button type="button" className="vl-rate-link" onClick={() => requestNavigation({ page: "diagnostics" })}>
            {t("home.quickDiagnostics")}
          </button>
        </div>
      </div>
    </section>
  );
}

function storedShell(): TerminalShell {
  try {
    const v = window.localStorage.getItem(TERMINAL_SHELL_KEY);
    if (isTerminalShell(v)) return v;
  } catch {
    // Storage refused: the platform's default.
  }
  return defaultShell(navigator.userAgent);
}

/** The copy of the temporary proxy environment for the chosen shell. */
export function TerminalProxyCopy({ port }: { port: number | null }) {
  const t = useText();
  const [shell, setShell] = useState<TerminalShell>(storedShell);
  const { copied, copy } = useCopyFeedback("home-terminal-copy");
  const copyFor = (s: TerminalShell) => {
    if (port == null) return;
    void copy("terminal", () => terminalCommand(s, port));
  };
  const choose = (s: TerminalShell) => {
    setShell(s);
    try {
      window.localStorage.setItem(TERMINAL_SHELL_KEY, s);
    } catch {
      // Not remembered; the choice still applies now.
    }
    copyFor(s);
  };
  return (
    <div className="vl-terminal-copy-group">
      <Button className="vl-terminal-copy-btn" disabled={port == null} onClick={() => copyFor(shell)}>
        <Icon name="terminal" />
        {copied === "terminal" ? t("home.terminalProxyCopied") : t("home.copyTerminalProxy")}
      </Button>
      <Popover
        label={t("home.terminalShellMenu")}
        className="vl-terminal-shell-panel"
        trigger={
          <Button
            className="vl-terminal-shell-trigger"
            disabled={port == null}
            aria-label={t("home.terminalShellMenu")}
          >
            <Icon name="chevron" />
          </Button>
        }
      >
        {(close) => (
          <div className="vl-terminal-shell-menu" role="menu">
            <p className="vl-terminal-shell-hint">{t("home.terminalProxyHint")}</p>
            {TERMINAL_SHELLS.map((s) => (
              <button
                key={s}
                type="button"
                role="menuitem"
                className={`vl-terminal-shell-item${s === shell ? " active" : ""}`}
                onClick={() => {
                  choose(s);
                  close();
                }}
              >
                <span className="vl-terminal-shell-head">{SHELL_LABELS[s]}</span>
                <code className="vl-terminal-shell-code">{port == null ? "" : terminalCommand(s, port)}</code>
              </button>
            ))}
          </div>
        )}
      </Popover>
    </div>
  );
}

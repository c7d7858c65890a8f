import { useMemo } from "react";
import type { CoreState } from "../../ipc/client";
import type { Outbound } from "../../hooks/engineStatus";
import { useText } from "../../i18n";
import { Button, Icon, NodeName } from "../../kit";
import { PulseLine } from "./HomeParts";
import { dotOf, osName, type GuideStep, type takeoverState } from "./model";

export interface RoutePathProps {
  step: GuideStep | null;
  coreState: CoreState;
  /** The engine's state in words ("pending" until it was read). */
  coreWord: string;
  engineName: string | null;
  coreLoaded: boolean;
  mode: string | null;
  outbound: Outbound | null;
  takeover: ReturnType<typeof takeoverState>;
  explicit: boolean;
  live: boolean;
  transferring: boolean;
  /** The window is hidden: the path's animation rests. */
  hidden: boolean;
  busy: boolean;
  hasActiveProfile: boolean;
  /** The guide's step runs, or the download or start it asks for is under way. */
  stepRunning: boolean;
  downloadFailed: boolean;
  onEnableLink: () => void;
  onStep: (step: GuideStep) => void;
}

/** The connection path: this device, the engine, and the node traffic leaves through. */
export function RoutePath(p: RoutePathProps) {
  const t = useText();
  const os = useMemo(() => osName(navigator.userAgent), []);
  const { step, outbound, coreWord } = p;
  const routeTitle =
    p.mode === "direct" ? "studio.directRouting" : p.mode === "global" ? "studio.globalRouting" : "studio.routing";
  return (
    <section className="vl-card vl-home-path" aria-label={t("studio.path")}>
      <div
        className="vl-route-flow"
        data-transferring={p.transferring ? "" : undefined}
        data-paused={p.hidden ? "" : undefined}
      >
        <div className="vl-route-mark" data-node="device">
          <Icon name="device" />
          <b className="vl-route-title">{t("studio.thisDevice")}</b>
          <small>{os}</small>
          <span className="vl-route-takeover" data-state={p.takeover.state}>
            {p.takeover.textKey ? t(p.takeover.textKey) : ""}
          </span>
          {p.takeover.state === "warn" && !p.explicit && (
            <Button
              size="small"
              disabled={p.busy || p.coreState === "Starting" || !p.hasActiveProfile}
              onClick={p.onEnableLink}
            >
              {t("home.linkEnable")}
            </Button>
          )}
        </div>
        <PulseLine side="a" state={p.live ? "on" : "off"} />
        <div className="vl-route-mark" data-node="engine">
          <span className={`vl-dot ${dotOf(p.coreState, p.live)}`} aria-hidden="true" />
          <b className="vl-route-title">{t(routeTitle)}</b>
          <small>{p.coreLoaded && p.engineName ? `${coreWord} · ${p.engineName}` : coreWord}</small>
          {(step === "download" || step === "start") && (
            <Button
              variant="primary"
              size="small"
              disabled={p.busy}
              loading={p.stepRunning}
              onClick={() => p.onStep(step)}
            >
              {t(
                step === "download"
                  ? p.downloadFailed
                    ? "setup.retryDownload"
                    : "setup.downloadAction"
                  : "setup.startAction",
              )}
            </Button>
          )}
        </div>
        <PulseLine side="b" state={p.transferring ? "on" : "off"} />
        <div className="vl-route-mark" data-node="exit">
          <Icon name="globe" />
          <b className="vl-route-title" title={outbound?.node ?? ""}>
            {outbound ? <NodeName name={outbound.node} /> : "—"}
          </b>
          <small>
            {outbound && outbound.delay_ms !== null && outbound.delay_ms > 0
              ? `${outbound.delay_ms} ms`
              : outbound && outbound.delay_ms === 0
                ? t("sites.error.timeout")
                : coreWord}
          </small>
        </div>
      </div>
    </section>
  );
}

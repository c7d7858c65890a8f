import { useText } from "../../i18n";
import { Button, HelpPopover, SettingRow, Switch } from "../../kit";
import { TUN_REFUSAL_TEXT, type TunRefusal } from "./model";

export interface TakeoverPanelProps {
  /** The platform has a system proxy / TUN (null: not known yet). */
  proxyCapable: boolean;
  tunCapable: boolean;
  /** No system proxy on this platform: the first row starts and stops the engine instead. */
  explicit: boolean;
  ready: boolean;
  busy: boolean;
  starting: boolean;
  hasActiveProfile: boolean;
  sysproxyOn: boolean;
  tunOn: boolean;
  coreRunning: boolean;
  mixedPort: number | null;
  /** Why the last switch to TUN was refused, while TUN stays off. */
  tunRefusal: TunRefusal | null;
  /** An engine download runs (the way on from a core TUN does not take). */
  downloading: boolean;
  onToggleProxy: () => void;
  onToggleTun: () => void;
  onDownload: () => void;
}

/**
 * The Overview's takeover card: the system-proxy and TUN switches over the page's state. The
 * commands publish their own notices; the page reloads after each toggle.
 */
export function TakeoverPanel(p: TakeoverPanelProps) {
  const t = useText();
  const common = !p.ready || p.busy || p.starting || !p.hasActiveProfile;
  const proxyDisabled = common || (p.explicit ? p.tunOn : !p.proxyCapable);
  const tunDisabled = common || !p.tunCapable;
  const port = p.mixedPort != null ? String(p.mixedPort) : "—";
  const proxyHint = p.explicit
    ? t("linux.explicitHint", { port })
    : p.proxyCapable
      ? t("studio.proxyHint")
      : t("linux.takeoverUnavailable");
  const tunHint = !p.tunCapable
    ? t("linux.takeoverUnavailable")
    : p.explicit
      ? t("linux.tunHint")
      : t("studio.tunHint");
  return (
    <section className="vl-card vl-takeover-panel" aria-label={t("studio.takeover")}>
      <div className="vl-home-card-title">
        <h2>{t("studio.takeover")}</h2>
        <HelpPopover label={t("studio.takeoverHelp")}>
          <p>{t("studio.proxyHint")}</p>
          <p>{t("studio.tunHint")}</p>
          <p>{t("studio.independent")}</p>
        </HelpPopover>
      </div>
      <SettingRow
        className="vl-takeover-row"
        label={p.explicit ? t("linux.explicitProxy") : t("studio.proxy")}
        hint={proxyHint}
      >
        <Switch
          id="vl-setup-system-proxy"
          checked={p.explicit ? p.coreRunning : p.sysproxyOn}
          disabled={proxyDisabled}
          onChange={p.onToggleProxy}
        />
      </SettingRow>
      <SettingRow className="vl-takeover-row" label={t("settings.tun")} hint={tunHint}>
        <Switch id="vl-setup-tun" checked={p.tunOn} disabled={tunDisabled} onChange={p.onToggleTun} />
      </SettingRow>
      {p.tunRefusal && !p.tunOn && (
        <p className="vl-home-note vl-tun-refusal" role="alert">
          {t(TUN_REFUSAL_TEXT[p.tunRefusal])}
          {p.tunRefusal === "verifiedCore" && (
            <Button size="small" loading={p.downloading} disabled={p.busy || p.downloading} onClick={p.onDownload}>
              {t("setup.downloadAction")}
            </Button>
          )}
        </p>
      )}
    </section>
  );
}

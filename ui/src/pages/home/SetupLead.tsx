import { useText } from "../../i18n";
import { Button, Icon } from "../../kit";
import { requestNavigation } from "../../shell/navigation";
import { DownloadFailedNote } from "./DownloadNote";
import type { GuideStep, hintKey, headlineKey } from "./model";
import type { VerifyResult } from "./useSetup";

export interface SetupLeadProps {
  step: GuideStep | null;
  headline: ReturnType<typeof headlineKey>;
  hint: ReturnType<typeof hintKey>;
  /** The verification result still valid for the current state, if any. */
  verify: VerifyResult | null;
  verifying: boolean;
  /** No verification while busy or before the frame's listeners exist. */
  verifyBlocked: boolean;
  downloadFailed: boolean;
  portConflict: number | null;
  onVerify: () => void;
  onRetryState: () => void;
}

/** The headline of the Overview with its hint, and the guide's step where one waits. */
export function SetupLead(p: SetupLeadProps) {
  const t = useText();
  const { step, headline, hint, verify, verifying } = p;
  const showVerify = step === "verify" || verify !== null;
  const verifyLabel = verifying
    ? "setup.verifying"
    : verify?.reachable === true
      ? "setup.verified"
      : verify
        ? "setup.retryVerify"
        : "setup.verifyAction";
  const verifyIcon = verifying ? "activity" : verify?.reachable ? "check" : verify ? "refresh" : "activity";
  return (
    <div className="vl-home-lead" data-step={step ?? ""}>
      <div className="vl-home-lead-row">
        <h2 className="vl-home-headline">{t(headline.key, headline.vars)}</h2>
        {showVerify && (
          <Button
            className="vl-path-test"
            title={t("setup.verifyHint")}
            aria-description={t("setup.verifyHint")}
            disabled={p.verifyBlocked || verifying}
            loading={verifying}
            onClick={p.onVerify}
          >
            <Icon name={verifyIcon} />
            {t(verifyLabel)}
          </Button>
        )}
      </div>
      {hint && (
        <p className="vl-home-note vl-home-lead-meta">
          {t(hint.key, hint.vars)}
          {hint.kind === "retry" && (
            <Button size="small" onClick={p.onRetryState}>
              {t("home.retryState")}
            </Button>
          )}
        </p>
      )}
      {step === "import" && (
        <div className="vl-home-import">
          <Button
            variant="primary"
            onClick={() => requestNavigation({ page: "profiles", control: "vl-import-profile" })}
          >
            {t("setup.importAction")}
          </Button>
          <p>{t("setup.importHint")}</p>
        </div>
      )}
      {step === "download" && p.downloadFailed && <DownloadFailedNote />}
      {step === "start" && p.portConflict !== null && (
        <p className="vl-home-note" role="alert">
          {t("setup.portConflict")}
          <Button
            size="small"
            onClick={() =>
              requestNavigation({ page: "settings", settingSection: "network", control: "vl-port-setting" })
            }
          >
            {t("setup.editPort")}
          </Button>
        </p>
      )}
    </div>
  );
}

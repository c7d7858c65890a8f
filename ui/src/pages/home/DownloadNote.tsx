import { useText } from "../../i18n";
import { Button } from "../../kit";
import { requestNavigation } from "../../shell/navigation";

/**
 * The guide's engine download failed: one sentence a user can act on, and the way on (the step's
 * button retries; the Settings engine row offers an engine that is installed). What failed, in the
 * download's own words, stays in the notice's details.
 */
export function DownloadFailedNote() {
  const t = useText();
  return (
    <p className="vl-home-note vl-download-failed" role="alert">
      {t("setup.downloadFailed")}
      <Button
        size="small"
        onClick={() => requestNavigation({ page: "settings", settingSection: "network", control: "vl-engine-setting" })}
      >
        {t("setup.chooseEngine")}
      </Button>
    </p>
  );
}

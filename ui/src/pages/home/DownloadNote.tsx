import { useText } from "../../i18n";
import { Button } from "../../kit";
import { requestNavigation } from "../../shell/navigation";

// The download's refusal of an archive it cannot verify, in both message languages.
const UNVERIFIABLE = /no pinned SHA-256|缺少固定 SHA-256/;

/**
 * Why the guide's engine download failed, in words a user can act on, and the way on: the Settings
 * engine row, where an installed engine can be chosen.
 */
export function DownloadFailedNote({ details }: { details: string | undefined }) {
  const t = useText();
  const reason = details && !UNVERIFIABLE.test(details) ? details : t("setup.downloadRefused");
  return (
    <p className="vl-home-note vl-download-failed" role="alert">
      {reason}
      <Button
        size="small"
        onClick={() => requestNavigation({ page: "settings", settingSection: "network", control: "vl-engine-setting" })}
      >
        {t("setup.chooseEngine")}
      </Button>
    </p>
  );
}

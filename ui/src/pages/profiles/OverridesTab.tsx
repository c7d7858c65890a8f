import { useEffect, useState } from "react";
import { ipcClient } from "../../ipc/client";
import { uiNotices } from "../../ipc/notices";
import { useText } from "../../i18n";
import { Button } from "../../kit";
import { useLatestRead } from "../../utils/latestRead";
import { OverridesWorkspace, type OverrideProfile } from "./OverridesWorkspace";

const reportRead = (error: unknown) => void uiNotices.error(error, "profiles-read");

/**
 * The Overrides tab of the Configuration page: the hint, the button that opens the create dialog,
 * and the workspace with the page's profile list and active profile, reloaded together after the
 * view's changes and on `profile://updated`.
 */
export function OverridesTab() {
  const t = useText();
  const [profiles, setProfiles] = useState<readonly OverrideProfile[]>([]);
  const [activeId, setActiveId] = useState<string | null>(null);
  const [createOpen, setCreateOpen] = useState(false);
  const { read: reload } = useLatestRead(
    () => Promise.all([ipcClient.listProfiles(), ipcClient.activeProfileId(), ipcClient.profileStatuses()]),
    ([list, active]) => {
      setProfiles(Array.isArray(list) ? list : []);
      setActiveId(typeof active === "string" ? active : null);
    },
    reportRead,
  );

  useEffect(() => {
    void reload();
    const unlisten = ipcClient.onProfileUpdated(() => void reload());
    return () => void unlisten.then((stop) => stop());
  }, [reload]);

  return (
    <>
      <div className="vl-config-bar">
        <p className="vl-config-hint">{t("ov.hint")}</p>
        <div className="vl-config-actions">
          <Button variant="primary" onClick={() => setCreateOpen(true)}>
            {t("ov.create")}
          </Button>
        </div>
      </div>
      <OverridesWorkspace
        profiles={profiles}
        activeId={activeId}
        createOpen={createOpen}
        onCreateClose={() => setCreateOpen(false)}
        onChanged={() => void reload()}
      />
    </>
  );
}

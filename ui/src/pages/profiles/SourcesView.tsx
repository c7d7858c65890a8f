import { useEffect, useRef, useState } from "react";
import { useText } from "../../i18n";
import { ipcClient } from "../../ipc/client";
import { Button, Icon } from "../../kit";
import type { NavigationRequest } from "../../shell/navigation";
import { BackupMenu } from "./BackupMenu";
import { ImportDialog } from "./ImportDialog";
import { shownProfile } from "./model";
import { ProfileCard } from "./ProfileCard";
import { SourceList } from "./SourceList";
import { useSources } from "./useSources";

export interface SourcesViewProps {
  /** Another tab of the page is shown: only the drop indicator is seen. */
  hidden?: boolean;
  focusProfileId: string | undefined;
  navigationRequest: NavigationRequest | null;
  onClearNavigation: () => void;
}

/** The sources tab of the Configuration page: the profile list beside the shown profile's card. */
export function SourcesView({
  hidden = false,
  focusProfileId,
  navigationRequest,
  onClearNavigation,
}: SourcesViewProps) {
  const t = useText();
  const sources = useSources();
  const { profiles, activeId, statuses, read, busy, dropping, setImportOpen, runBatch, cardAction } = sources;
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [importText, setImportText] = useState("");
  const [ready, setReady] = useState(false);

  // Navigation requests: a profile to show (then focused), or the import dialog.
  const focusPending = useRef<string | null>(null);
  useEffect(() => {
    if (focusProfileId) {
      setSelectedId(focusProfileId);
      focusPending.current = focusProfileId;
    }
  }, [focusProfileId]);
  useEffect(() => {
    if (navigationRequest?.control === "vl-import-profile") {
      setImportOpen(true);
      onClearNavigation();
    }
  }, [navigationRequest, onClearNavigation, setImportOpen]);

  const shown = shownProfile(profiles, selectedId, activeId);
  useEffect(() => {
    if (!shown || focusPending.current !== shown.id) return;
    focusPending.current = null;
    const frame = requestAnimationFrame(() => document.getElementById("vl-profile-detail")?.focus());
    onClearNavigation();
    return () => cancelAnimationFrame(frame);
  }, [shown, onClearNavigation]);

  const indicator = dropping && (
    <div className="vl-drop-indicator" role="status">
      {t("profiles.dropHint")}
    </div>
  );
  if (hidden) return indicator || null;

  return (
    <div className="vl-profiles-page">
      <div className="vl-config-bar">
        <p className="vl-config-hint">{t("studio.configHint")}</p>
        <div className="vl-config-actions">
          <BackupMenu
            onRestored={() => void read()}
            navigationRequest={navigationRequest}
            onClearNavigation={onClearNavigation}
          />
          <Button variant="primary" id="vl-import-profile" onClick={() => setImportOpen(true)}>
            {t("studio.importSource")}
          </Button>
        </div>
      </div>

      {indicator}

      {profiles.length === 0 ? (
        <div className="vl-empty">
          <Icon name="document" size={36} />
          <h2>{t("profiles.empty")}</h2>
          <p>{t("profiles.dropHint")}</p>
          <Button variant="primary" onClick={() => setImportOpen(true)}>
            {t("studio.importSource")}
          </Button>
        </div>
      ) : (
        <div className="vl-context-layout">
          <SourceList profiles={profiles} shownId={shown?.id} activeId={activeId} onSelect={setSelectedId} />
          <div className="vl-profile-detail" id="vl-profile-detail" tabIndex={-1}>
            {shown && (
              <ProfileCard
                profile={shown}
                status={statuses.find((s) => s.id === shown.id)}
                active={shown.id === activeId}
                busy={busy !== null}
                onAction={cardAction}
                calls={{
                  update: (id) => ipcClient.updateProfile(id),
                  activate: (id) => ipcClient.setActiveProfile(id),
                  remove: (id) => ipcClient.removeProfile(id),
                  interval: (id, minutes) => ipcClient.setProfileInterval(id, minutes),
                  rename: (id, name) => ipcClient.renameProfile(id, name),
                }}
              />
            )}
          </div>
        </div>
      )}

      <ImportDialog
        open={sources.importOpen}
        text={importText}
        onText={(next) => {
          setImportText(next);
          setReady(false);
        }}
        ready={ready}
        onReady={setReady}
        busy={busy !== null}
        importing={busy === "import"}
        onClose={() => setImportOpen(false)}
        onImportText={(text) => runBatch([() => ipcClient.importProfileUrl(text, null)])}
        onImportFiles={(files) =>
          void runBatch(files.map((f) => () => ipcClient.importProfileContent(f.name, f.content)))
        }
      />
    </div>
  );
}

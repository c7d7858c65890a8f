import { useCallback, useEffect, useRef, useState } from "react";
import { useText } from "../../i18n";
import { ipcClient } from "../../ipc/client";
import { errorText } from "../../ipc/notices";
import { Button, Icon } from "../../kit";
import { notices } from "../../notices/publisher";
import { noticeText } from "../../notices/texts";
import type { NavigationRequest } from "../../shell/navigation";
import { useLatestRead } from "../../utils/latestRead";
import { releaseSubscription } from "../../utils/subscriptions";
import { BackupMenu } from "./BackupMenu";
import { ImportDialog } from "./ImportDialog";
import {
  FIRST_CONNECTION_KEY,
  PROFILE_SWITCHED_EVENT,
  formatAge,
  shownProfile,
  usageShare,
  type Profile,
  type ProfileStatus,
} from "./model";
import { ProfileCard, type CardAction } from "./ProfileCard";

export interface SourcesViewProps {
  /** Another tab of the page is shown: only the drop indicator is seen. */
  hidden?: boolean;
  focusProfileId: string | undefined;
  navigationRequest: NavigationRequest | null;
  onClearNavigation: () => void;
}

/** One item of an import batch: how it is imported. */
type ImportItem = () => Promise<unknown>;

function markFirstConnection(): void {
  try {
    window.localStorage.setItem(FIRST_CONNECTION_KEY, "pending");
  } catch {
    // Storage refused: the first-connection setup is simply not offered.
  }
  window.dispatchEvent(new Event(PROFILE_SWITCHED_EVENT));
}

/** The sources tab of the Configuration page: the profile list beside the shown profile's card. */
export function SourcesView({ hidden = false, focusProfileId, navigationRequest, onClearNavigation }: SourcesViewProps) {
  const t = useText();
  const [profiles, setProfiles] = useState<Profile[]>([]);
  const [activeId, setActiveId] = useState<string | null>(null);
  const [statuses, setStatuses] = useState<ProfileStatus[]>([]);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [importOpen, setImportOpen] = useState(false);
  const [importText, setImportText] = useState("");
  const [ready, setReady] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  const [dropping, setDropping] = useState(false);
  const batchRunning = useRef(false);

  const { read, mounted } = useLatestRead(
    () =>
      Promise.allSettled([
        ipcClient.listProfiles(),
        ipcClient.activeProfileId(),
        ipcClient.profileStatuses(),
      ]),
    ([list, active, states]) => {
      if (list.status === "fulfilled") setProfiles(Array.isArray(list.value) ? list.value : []);
      if (active.status === "fulfilled") setActiveId(active.value ?? null);
      if (states.status === "fulfilled") setStatuses(Array.isArray(states.value) ? states.value : []);
      const failures = [list, active, states].filter((r) => r.status === "rejected");
      if (failures.length) notices.error(failures.map((r) => errorText(r.reason)).join("; "), "profiles-read");
    },
    (error) => notices.error(error, "profiles-read"),
  );

  useEffect(() => {
    void read();
    const registration = ipcClient.onProfileUpdated(() => void read());
    return () => releaseSubscription(registration);
  }, [read]);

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
  }, [navigationRequest, onClearNavigation]);

  const shown = shownProfile(profiles, selectedId, activeId);
  useEffect(() => {
    if (!shown || focusPending.current !== shown.id) return;
    focusPending.current = null;
    const frame = requestAnimationFrame(() => document.getElementById("vl-profile-detail")?.focus());
    onClearNavigation();
    return () => cancelAnimationFrame(frame);
  }, [shown, onClearNavigation]);

  // One import batch at a time; items run in order and a failed one does not stop the rest.
  const runBatch = useCallback(
    async (items: ImportItem[]): Promise<boolean> => {
      if (items.length === 0 || batchRunning.current) return false;
      batchRunning.current = true;
      setBusy("import");
      let allOk = true;
      for (let n = 0; n < items.length; n += 1) {
        let noActive: boolean;
        try {
          noActive = (await ipcClient.activeProfileId()) === null;
        } catch {
          noActive = false;  // unknown, not none
        }
        const result = await notices.run(`profile-import-${n}`, "", items[n]!, noticeText("import.done"), {
          titleKey: "profiles.title",
          nextActions: noActive ? ["continueSetup"] : undefined,
        });
        if (!result.ok) allOk = false;
        else if (noActive) markFirstConnection();
      }
      batchRunning.current = false;
      if (mounted.current) setBusy(null);
      await read();
      if (allOk && mounted.current) setImportOpen(false);
      return allOk;
    },
    [read],
  );

  // Files dropped on the window, while the Configuration page is shown.
  useEffect(() => {
    const registration = ipcClient.onDragDrop((e) => {
      if (e.kind === "enter" || e.kind === "over") setDropping(true);
      else setDropping(false);
      if (e.kind === "drop") void runBatch(e.paths.map((path) => () => ipcClient.importProfileFile(path)));
    });
    registration.catch((error: unknown) => notices.error(error, "profile-file-import"));
    return () => releaseSubscription(registration);
  }, [runBatch]);

  const cardAction = (action: CardAction, id: string, run: () => Promise<unknown>) => {
    if (busy) return;
    const actionId = `${action}-${id}`;
    setBusy(actionId);
    void notices
      .run(`profile-${actionId}`, t("profiles.title"), run, undefined, {
        titleKey: "profiles.title",
        feedback: "error-only",
      })
      .then(async (result) => {
        if (result.ok && action === "activate") window.dispatchEvent(new Event(PROFILE_SWITCHED_EVENT));
        if (mounted.current) setBusy(null);
        await read();
      });
  };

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
          <nav className="vl-context-nav" aria-label={t("studio.sources")}>
            <div className="vl-context-scroll vl-profile-list">
              {profiles.map((p) => {
                const share = usageShare(p.traffic);
                const current = shown?.id === p.id;
                return (
                  <button
                    key={p.id}
                    type="button"
                    className={`vl-profile-list-item${current ? " active" : ""}`}
                    aria-current={current ? "true" : undefined}
                    onClick={() => setSelectedId(p.id)}
                  >
                    <span className="vl-profile-item-head">
                      <span className="vl-profile-item-name">{p.name}</span>
                      {p.id === activeId && <span className="vl-profile-active-pill">{t("profiles.inUse")}</span>}
                    </span>
                    <span className="vl-profile-item-meta">
                      {t(p.kind === "remote" ? "profiles.remote" : "profiles.local")} · {formatAge(t, p.last_updated)}
                    </span>
                    {share !== null && (
                      <span className="vl-profile-quota-track" aria-hidden="true">
                        <span style={{ width: `${share}%` }} />
                      </span>
                    )}
                  </button>
                );
              })}
            </div>
          </nav>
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
        open={importOpen}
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

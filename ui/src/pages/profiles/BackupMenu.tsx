import { useCallback, useEffect, useRef, useState } from "react";
import { useText } from "../../i18n";
import { ipcClient } from "../../ipc/client";
import { errorText } from "../../ipc/notices";
import { Button, Icon, Modal, Popover } from "../../kit";
import { notices } from "../../notices/publisher";
import type { NavigationRequest } from "../../shell/navigation";
export type { PackageReport, PackagePreview, ConfigSnapshotEntry } from "../../ipc/types";
import type { PackagePreview, ConfigSnapshotEntry } from "../../ipc/types";




type PackageAction = "export" | "preview" | "import";
type Text = ReturnType<typeof useText>;

/** The text of a package command's failure: its key translated, any other text as a failed commit. */
export function packageErrorText(error: unknown, t: Text): string {
  const text = errorText(error);
  return text.startsWith("pkg.error") ? t(text) : t("pkg.errorCommit");
}

function cancelPreview(id: string): void {
  ipcClient.cancelConfigPackage(id).catch(() => {
    // The native side has used the preview up already, or is gone: nothing to undo.
  });
}

export interface BackupMenuProps {
  /** After a restored snapshot: the Sources tab reads its data again. */
  onRestored: () => void;
  navigationRequest: NavigationRequest | null;
  onClearNavigation: () => void;
}

/** The Backup & migrate menu of the Sources tab with its export, import and snapshot dialogs. */
export function BackupMenu({ onRestored, navigationRequest, onClearNavigation }: BackupMenuProps) {
  const t = useText();
  const [busy, setBusy] = useState<PackageAction | null>(null);
  const busyRef = useRef<PackageAction | null>(null);
  const [exportOpen, setExportOpen] = useState(false);
  const [pending, setPending] = useState<PackagePreview | null>(null);
  const pendingRef = useRef<PackagePreview | null>(null);
  const [snapshotsOpen, setSnapshotsOpen] = useState(false);
  const mounted = useRef(true);

  // Every move away from a pending preview tells the native side, which drops it.
  const replacePending = useCallback((next: PackagePreview | null) => {
    const previous = pendingRef.current;
    pendingRef.current = next;
    if (mounted.current) setPending(next);
    if (previous && previous.id !== next?.id) cancelPreview(previous.id);
  }, []);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      if (pendingRef.current) cancelPreview(pendingRef.current.id);
      pendingRef.current = null;
    };
  }, []);

  useEffect(() => {
    if (navigationRequest?.control === "vl-config-recovery") {
      setSnapshotsOpen(true);
      onClearNavigation();
    }
  }, [navigationRequest, onClearNavigation]);

  const runPackage = async (kind: PackageAction, action: () => Promise<void>) => {
    if (busyRef.current) return;
    busyRef.current = kind;
    setBusy(kind);
    try {
      await action();
    } catch (error) {
      notices.error(packageErrorText(error, t), `pkg-${kind}`);
    } finally {
      busyRef.current = null;
      if (mounted.current) setBusy(null);
    }
  };

  const exportPackage = () =>
    void runPackage("export", async () => {
      const written = await ipcClient.exportConfigPackage();
      if (mounted.current) setExportOpen(false);
      if (written === true) void notices.success(t("pkg.exported"), "pkg-export");
    });

  const previewPackage = () =>
    void runPackage("preview", async () => {
      const preview = await ipcClient.previewConfigPackage();
      if (!preview) return;
      if (!mounted.current) {
        cancelPreview(preview.id);
        return;
      }
      replacePending(preview);
    });

  const importPackage = () => {
    const preview = pendingRef.current;
    if (!preview) return;
    void runPackage("import", async () => {
      try {
        await ipcClient.importConfigPackage(preview.id);
        void notices.success(t("pkg.imported"), "pkg-import");
      } finally {
        // Used up either way: the dialog closes.
        replacePending(null);
      }
    });
  };

  const report = pending?.report;
  const scripts = report?.script_overrides ?? [];
  return (
    <>
      <Popover
        label={t("settings.backupMigrate")}
        className="vl-backup-menu"
        trigger={
          <Button className="vl-backup-trigger" disabled={busy !== null}>
            {t("settings.backupMigrate")} <Icon name="chevron" size={12} />
          </Button>
        }
      >
        {(close) => (
          <div role="menu">
            {(
              [
                ["download", "backup.exportEntry", "backup.exportEntryHint", () => setExportOpen(true)],
                ["upload", "backup.importEntry", "backup.importEntryHint", previewPackage],
              ] as const
            ).map(([icon, title, hint, run]) => (
              <button
                key={title}
                type="button"
                role="menuitem"
                className="vl-backup-menu-item"
                disabled={busy !== null}
                onClick={() => {
                  close();
                  run();
                }}
              >
                <span className="vl-backup-menu-icon">
                  <Icon name={icon} size={14} />
                </span>
                <span className="vl-backup-menu-copy">
                  <span className="vl-backup-menu-title">{t(title)}</span>
                  <span className="vl-backup-menu-hint">{t(hint)}</span>
                </span>
              </button>
            ))}
            <div className="vl-backup-menu-sep" role="separator" />
            <button
              type="button"
              role="menuitem"
              className="vl-backup-menu-item"
              onClick={() => {
                close();
                setSnapshotsOpen(true);
              }}
            >
              <span className="vl-backup-menu-icon">
                <Icon name="refresh" size={14} />
              </span>
              <span className="vl-backup-menu-copy">
                <span className="vl-backup-menu-title">{t("backup.title")}</span>
                <span className="vl-backup-menu-hint">{t("backup.menuHint")}</span>
              </span>
            </button>
          </div>
        )}
      </Popover>

      <Modal
        open={exportOpen}
        title={t("pkg.export")}
        onCancel={() => setExportOpen(false)}
        closeDisabled={busy !== null}
        footer={
          <div className="actions">
            <Button onClick={() => setExportOpen(false)} disabled={busy !== null}>
              {t("ov.cancel")}
            </Button>
            <Button variant="primary" id="vl-package-save" loading={busy === "export"} onClick={exportPackage}>
              {t("pkg.chooseSave")}
            </Button>
          </div>
        }
      >
        <p className="vl-control-note">{t("pkg.exportHint")}</p>
      </Modal>

      <Modal
        open={pending !== null}
        title={t("pkg.import")}
        onCancel={() => replacePending(null)}
        closeDisabled={busy !== null}
        footer={
          <div className="actions">
            <Button onClick={() => replacePending(null)} disabled={busy !== null}>
              {t("ov.cancel")}
            </Button>
            <Button
              variant="primary"
              id="vl-package-import"
              disabled={(report?.policy_conflicts ?? 0) !== 0}
              loading={busy === "import"}
              onClick={importPackage}
            >
              {t("pkg.import")}
            </Button>
          </div>
        }
      >
        {report && (
          <div className="vl-package-report">
            <p className="vl-control-note">
              {t("pkg.report", {
                added: report.added_profiles,
                replaced: report.replaced_profiles,
                addedOv: report.added_overrides,
                replacedOv: report.replaced_overrides,
              })}
            </p>
            <p className="vl-control-note">
              {t("pkg.policiesReport", {
                process: report.added_process_rules ?? 0,
                replacedProcess: report.replaced_process_rules ?? 0,
                sets: report.added_rule_sets ?? 0,
                replacedSets: report.replaced_rule_sets ?? 0,
              })}
            </p>
            {report.same_name_items !== 0 && (
              <p className="vl-control-note">{t("pkg.sameNames", { n: report.same_name_items })}</p>
            )}
            {report.unverified_targets !== 0 && (
              <p className="vl-control-note">{t("pkg.targetsPending", { n: report.unverified_targets })}</p>
            )}
            {report.policy_conflicts !== 0 && (
              <p className="vl-control-note" role="alert">
                {t("pkg.conflicts", { n: report.policy_conflicts })}
              </p>
            )}
            {scripts.length !== 0 && (
              <p className="vl-control-note vl-package-scripts">
                {t("pkg.scripts", { n: scripts.length, names: scripts.join(", ") })}
              </p>
            )}
            <details>
              <summary>{t("pkg.scope")}</summary>
              <p className="vl-control-note">{t("pkg.range")}</p>
              <p className="vl-control-note">{t("pkg.importHint")}</p>
            </details>
            <p className="vl-control-note">{t(report.selects_profile ? "pkg.selectsProfile" : "pkg.keepsProfile")}</p>
          </div>
        )}
      </Modal>

      <SnapshotDialog open={snapshotsOpen} onClose={() => setSnapshotsOpen(false)} onRestored={onRestored} />
    </>
  );
}

interface SnapshotDialogProps {
  open: boolean;
  onClose: () => void;
  onRestored: () => void;
}

/** The store's snapshots, newest first, each of which can be restored. */
export function SnapshotDialog({ open, onClose, onRestored }: SnapshotDialogProps) {
  const t = useText();
  const [state, setState] = useState<"loading" | "ready" | "error">("loading");
  const [entries, setEntries] = useState<ConfigSnapshotEntry[]>([]);
  const [restoring, setRestoring] = useState<string | null>(null);
  const restoringRef = useRef<string | null>(null);
  const openRef = useRef(open);
  openRef.current = open;

  const load = useCallback(async () => {
    setState("loading");
    try {
      const list = await ipcClient.configSnapshots();
      if (!openRef.current) return;
      setEntries(Array.isArray(list) ? list : []);
      setState("ready");
    } catch (error) {
      if (!openRef.current) return;
      setState("error");
      notices.error(error, "snapshot-list");
    }
  }, []);

  useEffect(() => {
    if (open) void load();
  }, [open, load]);

  const restore = async (id: string) => {
    if (restoringRef.current) return;
    restoringRef.current = id;
    setRestoring(id);
    const result = await notices.run(
      `snapshot-restore-${id}`,
      t("backup.title"),
      () => ipcClient.restoreConfigSnapshot(id),
      t("backup.done"),
    );
    if (result.ok) {
      onRestored();
      if (openRef.current) void load();
    }
    restoringRef.current = null;
    setRestoring(null);
  };

  return (
    <Modal open={open} title={t("backup.title")} onCancel={onClose} closeDisabled={restoring !== null}>
      <p className="vl-control-note">{t("backup.impact")}</p>
      {state === "loading" && <p role="status">{t("workflow.loading")}</p>}
      {state === "error" && <Button onClick={() => void load()}>{t("home.retryState")}</Button>}
      {state === "ready" && entries.length === 0 && <p className="vl-control-note">{t("backup.empty")}</p>}
      {state === "ready" && entries.length > 0 && (
        <div className="vl-recovery-list">
          {entries.map((entry) => (
            <section key={entry.id} className="vl-recovery-entry" data-snapshot={entry.id}>
              <h3>{new Date(entry.at * 1000).toLocaleString()}</h3>
              <p className="vl-control-note">
                {t("backup.counts", { profiles: entry.profiles, overrides: entry.overrides })}
              </p>
              <p className="vl-selectable">{entry.active ?? "—"}</p>
              <Button
                size="small"
                loading={restoring === entry.id}
                disabled={restoring !== null}
                onClick={() => void restore(entry.id)}
              >
                {t("backup.restore")}
              </Button>
            </section>
          ))}
        </div>
      )}
    </Modal>
  );
}

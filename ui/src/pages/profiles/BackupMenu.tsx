import { useEffect, useState } from "react";
import { useText } from "../../i18n";
import { Button, Icon, Popover } from "../../kit";
import type { NavigationRequest } from "../../shell/navigation";
import { ExportPackageDialog, ImportPackageDialog } from "./PackageDialogs";
import { SnapshotDialog } from "./SnapshotDialog";
import { useConfigPackage } from "./useConfigPackage";
export type { PackageReport, PackagePreview, ConfigSnapshotEntry } from "../../ipc/types";
export { packageErrorText } from "./useConfigPackage";
export { SnapshotDialog } from "./SnapshotDialog";

export interface BackupMenuProps {
  /** After a restored snapshot: the Sources tab reads its data again. */
  onRestored: () => void;
  navigationRequest: NavigationRequest | null;
  onClearNavigation: () => void;
}

/** The Backup & migrate menu of the Sources tab with its export, import and snapshot dialogs. */
export function BackupMenu({ onRestored, navigationRequest, onClearNavigation }: BackupMenuProps) {
  const t = useText();
  const pkg = useConfigPackage();
  const [snapshotsOpen, setSnapshotsOpen] = useState(false);

  useEffect(() => {
    if (navigationRequest?.control === "vl-config-recovery") {
      setSnapshotsOpen(true);
      onClearNavigation();
    }
  }, [navigationRequest, onClearNavigation]);

  return (
    <>
      <Popover
        label={t("settings.backupMigrate")}
        className="vl-backup-menu"
        trigger={
          <Button className="vl-backup-trigger" disabled={pkg.busy !== null}>
            {t("settings.backupMigrate")} <Icon name="chevron" size={12} />
          </Button>
        }
      >
        {(close) => (
          <div role="menu">
            {(
              [
                ["download", "backup.exportEntry", "backup.exportEntryHint", () => pkg.setExportOpen(true)],
                ["upload", "backup.importEntry", "backup.importEntryHint", pkg.previewPackage],
              ] as const
            ).map(([icon, title, hint, run]) => (
              <button
                key={title}
                type="button"
                role="menuitem"
                className="vl-backup-menu-item"
                disabled={pkg.busy !== null}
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

      <ExportPackageDialog pkg={pkg} />
      <ImportPackageDialog pkg={pkg} />
      <SnapshotDialog open={snapshotsOpen} onClose={() => setSnapshotsOpen(false)} onRestored={onRestored} />
    </>
  );
}

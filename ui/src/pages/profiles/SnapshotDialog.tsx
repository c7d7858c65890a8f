import { useCallback, useEffect, useRef, useState } from "react";
import { useText } from "../../i18n";
import { ipcClient } from "../../ipc/client";
import type { ConfigSnapshotEntry } from "../../ipc/types";
import { Button, Modal } from "../../kit";
import { notices } from "../../notices/publisher";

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

// The configuration package's export and import: one package action at a time, the export
// dialog, and the pending preview that the native side drops whenever the view moves away from it.
import { useCallback, useEffect, useRef, useState } from "react";
import { useText } from "../../i18n";
import { ipcClient } from "../../ipc/client";
import { errorText } from "../../ipc/notices";
import type { PackagePreview } from "../../ipc/types";
import { notices } from "../../notices/publisher";

export type PackageAction = "export" | "preview" | "import";
type Text = ReturnType<typeof useText>;

/**
 * The text of a package command's failure: its key translated, any other text as a failed commit.
 * A key that names its subject carries it after a colon ("pkg.errorOverrideNamed:<name>").
 */
export function packageErrorText(error: unknown, t: Text): string {
  const text = errorText(error);
  if (!text.startsWith("pkg.error")) return t("pkg.errorCommit");
  const colon = text.indexOf(":");
  return colon < 0 ? t(text) : t(text.slice(0, colon), { name: text.slice(colon + 1) });
}

function cancelPreview(id: string): void {
  ipcClient.cancelConfigPackage(id).catch(() => {
    // The native side has used the preview up already, or is gone: nothing to undo.
  });
}

export function useConfigPackage() {
  const t = useText();
  const [busy, setBusy] = useState<PackageAction | null>(null);
  const busyRef = useRef<PackageAction | null>(null);
  const [exportOpen, setExportOpen] = useState(false);
  const [pending, setPending] = useState<PackagePreview | null>(null);
  const pendingRef = useRef<PackagePreview | null>(null);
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

  return {
    busy,
    exportOpen,
    setExportOpen,
    pending,
    dropPending: () => replacePending(null),
    exportPackage,
    previewPackage,
    importPackage,
  };
}

export type ConfigPackage = ReturnType<typeof useConfigPackage>;

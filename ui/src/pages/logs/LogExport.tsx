// Exporting the shown lines: a redacted preview first, then the file the user chooses.
import { useRef, useState } from "react";
import { useText } from "../../i18n";
import { ipcClient, type LogEntry } from "../../ipc/client";
import { publishNotice, uiNotices } from "../../ipc/notices";
import { Button, Modal } from "../../kit";
import { exportSelection } from "./model";

interface ExportPreview {
  lines: string[];
  total: number;
  text: string;
}

export function useLogExport(mounted: { readonly current: boolean }) {
  const t = useText();
  const [exporting, setExporting] = useState(false);
  const [preview, setPreview] = useState<ExportPreview | null>(null);
  const busy = useRef(false);

  const open = async (shown: readonly LogEntry[]) => {
    if (busy.current || shown.length === 0) return;
    busy.current = true;
    setExporting(true);
    try {
      const { lines, total } = exportSelection(shown);
      const text = await ipcClient.redactLogLines(lines);
      if (mounted.current) setPreview({ lines, total, text: typeof text === "string" ? text : "" });
    } catch (error) {
      uiNotices.error(error, "logs-export");
    } finally {
      busy.current = false;
      if (mounted.current) setExporting(false);
    }
  };

  const run = async () => {
    if (!preview || busy.current) return;
    busy.current = true;
    setExporting(true);
    try {
      const written = await ipcClient.exportLogLines(preview.lines);
      if (written === true) {
        if (mounted.current) setPreview(null);
        void publishNotice({
          kind: "success",
          description: t("logs.exported"),
          source: "logs-export",
          operationId: "logs-export",
        });
      }
    } catch (error) {
      uiNotices.error(error, "logs-export");
    } finally {
      busy.current = false;
      if (mounted.current) setExporting(false);
    }
  };

  const cancel = () => {
    if (!busy.current) setPreview(null);
  };
  return { exporting, preview, open, run, cancel };
}

export function ExportDialog({ exporter }: { exporter: ReturnType<typeof useLogExport> }) {
  const t = useText();
  const { preview, exporting } = exporter;
  if (!preview) return null;
  return (
    <Modal
      open
      width={640}
      title={t("logs.export")}
      closeDisabled={exporting}
      onCancel={exporter.cancel}
      footer={
        <div className="actions">
          <Button
            variant="primary"
            loading={exporting}
            onClick={() => void exporter.run()}
            className="vl-logs-export-confirm"
          >
            {t("logs.export")}
          </Button>
        </div>
      }
    >
      <p className="vl-control-note">{t("logs.shareScope")}</p>
      {preview.lines.length < preview.total && (
        <p className="vl-control-note vl-logs-trimmed">
          {t("logs.exportTrimmed", { n: preview.lines.length, total: preview.total })}
        </p>
      )}
      <pre className="vl-logs-preview vl-selectable">{preview.text}</pre>
    </Modal>
  );
}

import { useEffect, useRef, useState, type ChangeEvent, type KeyboardEvent } from "react";
import { useText } from "../../i18n";
import { ipcClient } from "../../ipc/client";
import { notices } from "../../notices/publisher";
import { Button, Modal } from "../../kit";
import { useLatestRead } from "../../utils/latestRead";
import { releaseSubscription } from "../../utils/subscriptions";
import { fileStem, type ImportCapability, type ImportInspection } from "./model";

/** How long typing pauses before the text is checked. */
export const INSPECT_DELAY_MS = 300;

export interface ImportDialogProps {
  open: boolean;
  text: string;
  onText: (text: string) => void;
  /** The last inspection of the current text allows an import. */
  ready: boolean;
  onReady: (ready: boolean) => void;
  /** An import or a card action runs. */
  busy: boolean;
  importing: boolean;
  onClose: () => void;
  /** Imports the trimmed text; resolves whether it succeeded. */
  onImportText: (text: string) => Promise<boolean>;
  /** Imports files chosen in the picker, each as {name, content}. */
  onImportFiles: (files: { name: string; content: string }[]) => void;
}

const ENGINE_NAMES: Record<string, string> = { mihomo: "mihomo", singbox: "sing-box" };

function capabilityRow(protocol: string): string {
  if (protocol === "hy2") return "Hy2";
  if (protocol === "tuic") return "TUIC";
  return "REALITY / vision";
}

/** The import's full check of a text the quick inspection found compatible. */
type FullCheck = { state: "checking" } | { state: "ok" } | { state: "refused"; reason: string };

const errorText = (error: unknown) =>
  typeof error === "string" ? error : error instanceof Error ? error.message : String(error);

/**
 * The compatibility card: a quick inspection of the text against the engine of the settings while
 * the user types, then, for a text it finds compatible, the import's own check (the whole
 * configuration rendered, off the window's thread). Import is allowed only once that check passed;
 * the next keystroke drops both.
 */
function CompatibilityCard({ text, onReady }: { text: string; onReady: (ready: boolean) => void }) {
  const t = useText();
  const [result, setResult] = useState<ImportInspection | null>(null);
  const [full, setFull] = useState<FullCheck | null>(null);
  const [failed, setFailed] = useState(false);
  const [version, setVersion] = useState("—");
  const [retries, setRetries] = useState(0);
  const [engineRevision, setEngineRevision] = useState(0);
  const fullCheck = useLatestRead(
    (content: string) => ipcClient.checkProfileImport(content),
    () => {
      setFull({ state: "ok" });
      onReady(true);
    },
    (error) => {
      const reason = errorText(error);
      // Overtaken by a newer check: its own answer follows.
      if (reason === "superseded") return;
      setFull({ state: "refused", reason });
    },
  );
  const inspection = useLatestRead(
    (content: string) => ipcClient.inspectProfileImport(content),
    (reply, content) => {
      setResult(reply);
      onReady(reply.status === "remote");
      if (reply.status === "compatible") {
        setFull({ state: "checking" });
        void fullCheck.read(content);
      }
      void notices.resolve("import-inspection");
    },
    (error) => {
      setFailed(true);
      notices.error(error, "import-inspection");
    },
  );

  useEffect(() => {
    const registration = ipcClient.onEngineChanged(() => setEngineRevision((n) => n + 1));
    return () => releaseSubscription(registration);
  }, []);

  useEffect(() => {
    onReady(false);
    setResult(null);
    setFull(null);
    setFailed(false);
    const timer = setTimeout(() => void inspection.read(text), text.trim() === "" ? 0 : INSPECT_DELAY_MS);
    return () => {
      clearTimeout(timer);
      inspection.drop();
      fullCheck.drop();
    };
    // onReady is the dialog's setter: stable.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [text, retries, engineRevision, inspection, fullCheck]);

  const engine = result?.engine;
  useEffect(() => {
    if (!engine) return;
    let alive = true;
    setVersion("—");
    ipcClient.coreBinaryInfoFor(engine).then(
      (info) => {
        if (alive) setVersion(info?.version || "—");
      },
      (error: unknown) => {
        if (alive) notices.error(error, "import-engine-info");
      },
    );
    return () => {
      alive = false;
    };
  }, [engine]);

  // A compatible text shows as such only once the full check passed.
  const status = result?.status === "compatible" && full?.state !== "ok" ? (full?.state === "refused" ? "unsupported" : null) : result?.status;
  const statusLine = failed
    ? t("importCaps.failed")
    : status
      ? t(`importCaps.${status}`, { count: result?.node_count ?? 0 })
      : t("importCaps.checking");
  const level = (value: string) => t(value === "unsupported" ? "importCaps.unsupportedTable" : `importCaps.${value}`);

  return (
    <section
      className="vl-import-compatibility"
      aria-label={t("importCaps.title")}
      aria-busy={!status && !failed}
      data-status={failed ? "failed" : (status ?? "checking")}
    >
      <div className="vl-import-compatibility-heading">
        <b>{t("importCaps.title")}</b>
        {result && <span>{version !== "—" ? version : (ENGINE_NAMES[result.engine] ?? result.engine)}</span>}
      </div>
      <p role="status">
        {statusLine}
        {failed && (
          <Button size="small" onClick={() => setRetries((n) => n + 1)}>
            {t("importCaps.retry")}
          </Button>
        )}
      </p>
      {!failed && full?.state === "refused" && (
        <p className="vl-control-note vl-import-refusal" role="alert">
          {full.reason}
        </p>
      )}
      {result && (
        <details>
          <summary>{t("importCaps.matrix")}</summary>
          <table>
            <caption>{t("importCaps.baseline", { version: result.tested_version })}</caption>
            <thead>
              <tr>
                <th scope="col">{t("importCaps.protocol")}</th>
                <th scope="col">mihomo</th>
                <th scope="col">sing-box</th>
              </tr>
            </thead>
            <tbody>
              {result.capabilities.map((row: ImportCapability) => (
                <tr key={row.protocol}>
                  <th scope="row">{capabilityRow(row.protocol)}</th>
                  <td>{level(row.mihomo)}</td>
                  <td>{level(row.singbox)}</td>
                </tr>
              ))}
            </tbody>
          </table>
          <p className="vl-control-note">{t("importCaps.limits")}</p>
        </details>
      )}
    </section>
  );
}

/** The modal import dialog: the text box with its compatibility card, the file picker and the import button. */
export function ImportDialog(props: ImportDialogProps) {
  const { open, text, onText, ready, onReady, busy, importing, onClose, onImportText, onImportFiles } = props;
  const t = useText();
  const picker = useRef<HTMLInputElement>(null);
  // The box's text as last rendered: an import that ends late must not take away what was pasted or
  // typed while it ran.
  const shownText = useRef(text);
  shownText.current = text;
  const canImport = ready && text.trim() !== "" && !busy;

  const importNow = async () => {
    if (!canImport) return;
    const sent = text;
    if ((await onImportText(sent.trim())) && shownText.current === sent) onText("");
  };
  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      void importNow();
    }
  };
  const onFiles = async (e: ChangeEvent<HTMLInputElement>) => {
    const chosen = [...(e.target.files ?? [])];
    e.target.value = "";  // the same file can be chosen again
    const files = await Promise.all(chosen.map(async (f) => ({ name: fileStem(f.name), content: await f.text() })));
    if (files.length) onImportFiles(files);
  };

  return (
    <Modal
      open={open}
      title={t("studio.importSource")}
      onCancel={onClose}
      closeDisabled={busy}
      footer={
        <div className="actions">
          <Button onClick={() => picker.current?.click()} disabled={busy}>
            {t("profiles.importFile")}
          </Button>
          <input
            ref={picker}
            type="file"
            hidden
            multiple
            accept=".yaml,.yml,.txt,.conf"
            data-testid="profile-file-picker"
            onChange={(e) => void onFiles(e)}
          />
          <Button variant="primary" disabled={!canImport} loading={importing} onClick={() => void importNow()}>
            {importing ? t("profiles.importing") : t("profiles.import")}
          </Button>
        </div>
      }
    >
      <p className="vl-control-note">{t("profiles.dropHint")}</p>
      <label htmlFor="profile-url" className="vl-import-label">
        {t("profiles.sourceLabel")}
      </label>
      <p id="profile-source-hint" className="vl-control-note">
        {t("profiles.sourceHint")}
      </p>
      <textarea
        id="profile-url"
        className="vl-input vl-selectable"
        rows={4}
        spellCheck={false}
        autoCapitalize="off"
        autoCorrect="off"
        autoComplete="off"
        aria-describedby="profile-source-hint"
        value={text}
        onChange={(e) => onText(e.target.value)}
        onKeyDown={onKey}
      />
      {open && <CompatibilityCard text={text} onReady={onReady} />}
    </Modal>
  );
}

import { useRef, type ChangeEvent, type KeyboardEvent } from "react";
import { useText } from "../../i18n";
import { Button, Modal } from "../../kit";
import { CompatibilityCard } from "./CompatibilityCard";
import { fileStem } from "./model";

export { INSPECT_DELAY_MS } from "./useImportCheck";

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
    e.target.value = ""; // the same file can be chosen again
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

import { useEffect, useRef, useState, type FormEvent } from "react";
import { ipcClient } from "../../ipc/client";
import { useText } from "../../i18n";
import { Button, FitItems, IconAction, Modal, Segments, Switch, TextInput } from "../../kit";
import { notices } from "../../notices/publisher";
import { useLatestRead } from "../../utils/latestRead";
import "./overrides.css";
export type { OverrideKind, OverrideDef } from "../../ipc/types";
import type { OverrideKind, OverrideDef } from "../../ipc/types";



/** The page's profile list as the view reads it. */
export interface OverrideProfile {
  id: string;
  override_ids?: readonly string[];
}

export interface OverridesWorkspaceProps {
  profiles: readonly OverrideProfile[];
  activeId: string | null;
  createOpen: boolean;
  onCreateClose: () => void;
  onChanged: () => void;
}

/** Whether the active profile runs the override. */
export function isBound(profiles: readonly OverrideProfile[], activeId: string | null, id: string): boolean {
  if (activeId === null) return false;
  const active = profiles.find((p) => p.id === activeId);
  return active?.override_ids?.includes(id) ?? false;
}

const ROW_HEIGHT = 68;

/**
 * The Overrides tab: the list of overrides, the create dialog, the editor of the shown override with
 * its switches, and its last validation error. Every change goes through the native commands; the
 * view keeps nothing of its own beyond what the user is editing.
 */
export function OverridesWorkspace({ profiles, activeId, createOpen, onCreateClose, onChanged }: OverridesWorkspaceProps) {
  const t = useText();
  const [overrides, setOverrides] = useState<OverrideDef[]>([]);
  const [loadFailed, setLoadFailed] = useState(false);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [pendingText, setPendingText] = useState<string | null>(null);
  const [renamingId, setRenamingId] = useState<string | null>(null);
  const [renameText, setRenameText] = useState("");
  const [newName, setNewName] = useState("");
  const [newKind, setNewKind] = useState<OverrideKind>("script");
  const [creating, setCreating] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);

  const inFlight = useRef(false);
  const creatingRef = useRef(false);
  // Escape closes the rename field without committing; the blur that follows must not commit.
  const renameCancelled = useRef(false);

  const { read: load, mounted } = useLatestRead(
    () => ipcClient.listOverrides(),
    (list) => {
      setOverrides(Array.isArray(list) ? list : []);
      setLoadFailed(false);
      void notices.resolve("override-load");
    },
    (error) => {
      setLoadFailed(true);
      void notices.error(error, "override-load");
    },
  );

  useEffect(() => {
    void load();
  }, [load]);

  const shown = overrides.find((o) => o.id === selectedId) ?? overrides[0] ?? null;
  const editorText = shown ? (pendingText ?? shown.content) : "";
  const isBusy = busy !== null;

  /** Runs one action at a time; the busy key only while the view is still shown. */
  async function action(key: string | null, work: () => Promise<void>): Promise<void> {
    if (inFlight.current) return;
    inFlight.current = true;
    if (key) setBusy(key);
    try {
      await work();
    } finally {
      inFlight.current = false;
      if (key && mounted.current) setBusy(null);
    }
  }

  function submitCreate(event?: FormEvent) {
    event?.preventDefault();
    const name = newName.trim();
    if (!name || creatingRef.current || inFlight.current) return;
    creatingRef.current = true;
    setCreating(true);
    void action(null, async () => {
      try {
        const created = await ipcClient.createOverride(name, newKind);
        if (!mounted.current) return;
        setNewName("");
        await load();
        if (!mounted.current) return;
        setSelectedId(created.id);
        setPendingText(null);
        onChanged();
        onCreateClose();
        void notices.resolve("override-create");
      } catch (error) {
        void notices.error(error, "override-create");
      } finally {
        creatingRef.current = false;
        if (mounted.current) setCreating(false);
      }
    });
  }

  function save(o: OverrideDef) {
    const source = `override-save-${o.id}`;
    const content = pendingText ?? o.content;
    void action(`save:${o.id}`, async () => {
      try {
        await ipcClient.updateOverride(o.id, content, null);
        await ipcClient.validateOverrides();
        await ipcClient.applyOverrides();
      } catch (error) {
        void notices.error(error, source);
        await load();
        onChanged();
        return;
      }
      void notices.resolve(source);
      const loaded = await load();
      if (!mounted.current) return;
      setSelectedId(o.id);
      if (loaded) setPendingText(null);
      onChanged();
    });
  }

  function startRename(o: OverrideDef) {
    renameCancelled.current = false;
    setRenameText(o.name);
    setRenamingId(o.id);
  }

  function commitRename(o: OverrideDef) {
    setRenamingId(null);
    if (renameCancelled.current) return;
    const name = renameText.trim();
    if (!name || inFlight.current) return;
    const source = `override-rename-${o.id}`;
    void action(`rename:${o.id}`, async () => {
      try {
        await ipcClient.updateOverride(o.id, null, name);
        await load();
        void notices.resolve(source);
      } catch (error) {
        void notices.error(error, source);
      }
    });
  }

  function remove(o: OverrideDef) {
    const source = `override-remove-${o.id}`;
    void action(`remove:${o.id}`, async () => {
      try {
        await ipcClient.removeOverride(o.id);
      } catch (error) {
        void notices.error(error, source);
        return;
      }
      if (mounted.current && (selectedId === null || selectedId === o.id)) {
        setSelectedId(null);
        setPendingText(null);
      }
      void notices.resolve(source);
      await load();
      onChanged();
    });
  }

  function setEnabled(o: OverrideDef, enabled: boolean) {
    const source = `override-enabled-${o.id}`;
    void action(`enable:${o.id}`, async () => {
      try {
        await ipcClient.setOverrideEnabled(o.id, enabled);
        await load();
        onChanged();
        void notices.resolve(source);
      } catch (error) {
        void notices.error(error, source);
      }
    });
  }

  function setBinding(o: OverrideDef, enabled: boolean) {
    if (activeId === null || inFlight.current) return;
    const profileId = activeId;
    const source = `override-bind-${profileId}-${o.id}`;
    void action(`bind:${o.id}`, async () => {
      try {
        await ipcClient.toggleOverrideBinding(profileId, o.id, enabled);
        onChanged();
        void notices.resolve(source);
      } catch (error) {
        void notices.error(error, source);
      }
    });
  }

  function select(o: OverrideDef) {
    if (inFlight.current) return;
    setRenamingId(null);
    setSelectedId(o.id);
    setPendingText(null);
  }

  const createDialog = (
    <Modal
      open={createOpen}
      title={t("ov.create")}
      closeDisabled={creating}
      onCancel={onCreateClose}
      width={420}
      footer={
        <div className="actions">
          <Button disabled={creating} onClick={onCreateClose}>
            {t("ov.cancel")}
          </Button>
          <Button
            variant="primary"
            type="submit"
            form="vl-form-overridepanel"
            loading={creating}
            disabled={creating || isBusy || newName.trim() === ""}
          >
            {t("ov.createAction")}
          </Button>
        </div>
      }
    >
      <form id="vl-form-overridepanel" className="vl-override-create-form" onSubmit={submitCreate}>
        <label htmlFor="new-override-name">{t("ov.namePlaceholder")}</label>
        <TextInput
          id="new-override-name"
          autoFocus
          value={newName}
          placeholder={t("ov.namePlaceholder")}
          disabled={creating}
          onChange={(e) => setNewName(e.target.value)}
        />
        <span className="vl-override-create-label">{t("ov.type")}</span>
        <Segments<OverrideKind>
          label={t("ov.type")}
          value={newKind}
          disabled={creating}
          onChange={setNewKind}
          options={[
            { value: "script", label: t("ov.newScript") },
            { value: "merge", label: t("ov.newMerge") },
          ]}
        />
      </form>
    </Modal>
  );

  let body;
  if (overrides.length === 0) {
    body = loadFailed ? (
      <div className="vl-empty">
        <p role="status">{t("ov.loadFailed")}</p>
        <Button size="small" onClick={() => void load()}>
          {t("ov.retry")}
        </Button>
      </div>
    ) : (
      <div className="vl-empty">
        <p>{t("ov.empty")}</p>
      </div>
    );
  } else if (shown) {
    const bound = isBound(profiles, activeId, shown.id);
    body = (
      <div className="vl-context-layout">
        <nav className="vl-context-nav">
          <FitItems
            items={overrides}
            rowHeight={ROW_HEIGHT}
            label={t("ov.title")}
            className="vl-override-list"
            render={(o) => {
              const current = o.id === shown.id;
              return (
                <button
                  key={o.id}
                  type="button"
                  className={`vl-profile-list-item${current ? " active" : ""}`}
                  aria-current={current ? "page" : undefined}
                  title={o.name}
                  disabled={isBusy}
                  onClick={() => select(o)}
                >
                  <span className="vl-override-item-name">{o.name}</span>
                  <span className="vl-override-item-kind">{t(o.kind === "script" ? "ov.kindScript" : "ov.kindMerge")}</span>
                </button>
              );
            }}
          />
        </nav>
        <section className="vl-override-detail">
          <div className="vl-editor-tools">
            <div className="vl-override-title">
              {renamingId === shown.id ? (
                <TextInput
                  autoFocus
                  className="vl-override-rename"
                  aria-label={t("profiles.rename")}
                  value={renameText}
                  onChange={(e) => setRenameText(e.target.value)}
                  onKeyDown={(e) => {
                    if (e.key === "Enter") e.currentTarget.blur();
                    else if (e.key === "Escape") {
                      e.preventDefault();
                      renameCancelled.current = true;
                      setRenamingId(null);
                    }
                  }}
                  onBlur={() => commitRename(shown)}
                />
              ) : (
                <h2 title={shown.name}>{shown.name}</h2>
              )}
              <IconAction icon="edit" label={t("profiles.rename")} disabled={isBusy} onClick={() => startRename(shown)} />
            </div>
            <div className="vl-override-state-controls">
              <label className="vl-override-switch">
                <Switch size="compact" checked={shown.enabled} disabled={isBusy} onChange={(on) => setEnabled(shown, on)} />
                <span>{t("ov.enabled")}</span>
              </label>
              <label className="vl-override-switch">
                <Switch
                  size="compact"
                  checked={activeId !== null && bound}
                  disabled={activeId === null || isBusy}
                  onChange={(on) => setBinding(shown, on)}
                />
                <span>{t("ov.bind")}</span>
              </label>
            </div>
          </div>
          <div className="vl-editor">
            <div className="vl-editor-head">{shown.kind === "script" ? "JavaScript" : "YAML"}</div>
            <textarea
              className="vl-override-text vl-mono vl-selectable"
              aria-label={t("ov.edit")}
              spellCheck={false}
              readOnly={isBusy}
              value={editorText}
              onChange={(e) => {
                setSelectedId(shown.id);
                setPendingText(e.target.value);
              }}
            />
          </div>
          {shown.last_error ? <div className="vl-control-note vl-override-error">{shown.last_error}</div> : null}
          <div className="vl-profile-actions">
            <Button tone="danger" disabled={isBusy} loading={busy === `remove:${shown.id}`} onClick={() => remove(shown)}>
              {t("profiles.remove")}
            </Button>
            <Button variant="primary" disabled={isBusy} loading={busy === `save:${shown.id}`} onClick={() => save(shown)}>
              {busy === `save:${shown.id}` ? "…" : t("ov.save")}
            </Button>
          </div>
        </section>
      </div>
    );
  }

  return (
    <div className="vl-overrides-workspace">
      {createDialog}
      {body}
    </div>
  );
}

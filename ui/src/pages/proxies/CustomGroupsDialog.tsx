import { useEffect, useRef, useState, type FormEvent } from "react";
import { ipcClient } from "../../ipc/client";
import { useText } from "../../i18n";
import { Button, IconAction, Modal, Select, TextInput } from "../../kit";
import { notices } from "../../notices/publisher";
import { useLatestRead } from "../../utils/latestRead";
import "./customGroups.css";
export type { CustomGroup as Group, GroupResolution, CustomGroupsView } from "../../ipc/types";
import type { CustomGroup as Group, GroupResolution, CustomGroupsView } from "../../ipc/types";




/** A public HTTPS address that answers 204 with an empty body. */
export const DEFAULT_TEST_URL = "https://www.gstatic.com/generate_204";

function newGroup(profileId: string): Group {
  const id = globalThis.crypto?.randomUUID?.() ?? `${Date.now().toString(16)}${Math.random().toString(16).slice(2)}`;
  return {
    id,
    profile_id: profileId,
    name: "",
    kind: "select",
    membership: "explicit",
    members: [],
    filter: "",
    url: DEFAULT_TEST_URL,
    interval: 300,
    tolerance: 50,
  };
}

/** At most `limit` names joined by " · ", then " +k" for the rest; "—" for none. */
export function summary(names: readonly string[] | undefined, limit: number): string {
  if (!names) return "—";
  const head = names.slice(0, limit).join(" · ");
  return names.length > limit ? `${head} +${names.length - limit}` : head;
}

export interface CustomGroupsDialogProps {
  onClose: () => void;
  onChanged: () => void;
}

/** The editor of custom groups: the list with the members each resolves to, and a group's editor with a live preview. */
export function CustomGroupsDialog({ onClose, onChanged }: CustomGroupsDialogProps) {
  const t = useText();
  const [view, setView] = useState<CustomGroupsView | null>(null);
  const [readFailed, setReadFailed] = useState(false);
  const [draft, setDraft] = useState<Group | null>(null);
  const [base, setBase] = useState<Group[]>([]);
  const [preview, setPreview] = useState<GroupResolution | null>(null);
  const [previewing, setPreviewing] = useState(false);
  const [saving, setSaving] = useState(false);
  const savingRef = useRef(false);

  const { read, mounted: open } = useLatestRead(
    () => ipcClient.customGroups(),
    (answer) => {
      setView(answer);
      setReadFailed(false);
      void notices.resolve("custom-groups-read");
    },
    (error) => {
      setReadFailed(true);
      void notices.error(error, "custom-groups-read");
    },
  );

  useEffect(() => {
    void read();
    const stops = [ipcClient.onProfileSwitched(() => void read()), ipcClient.onProfileUpdated(() => void read()), ipcClient.onEngineChanged(() => void read())];
    return () => {
      for (const stop of stops)
        stop.then((s) => s()).catch((error: unknown) => void notices.error(error, "custom-groups-listener"));
    };
  }, [read]);

  // The preview follows the draft and the view's context, 250 ms after the last change.
  const previewRead = useLatestRead(
    (group: Group, within: string) => ipcClient.previewCustomGroup(group, within),
    (answer) => {
      setPreviewing(false);
      setPreview(answer);
      void notices.resolve("custom-group-preview");
    },
    (error) => {
      setPreviewing(false);
      void notices.error(error, "custom-group-preview");
      setPreview({ members: [], missing: [], error: String(error instanceof Error ? error.message : error) });
    },
  );
  const context = view?.context;
  useEffect(() => {
    previewRead.drop();
    setPreview(null);
    if (!draft || context === undefined) {
      setPreviewing(false);
      return;
    }
    setPreviewing(true);
    const timer = setTimeout(() => void previewRead.read(draft, context), 250);
    return () => clearTimeout(timer);
  }, [draft, context, previewRead]);

  async function save(groups: Group[]) {
    if (!view || savingRef.current || readFailed) return;
    savingRef.current = true;
    setSaving(true);
    try {
      const result = await notices.run("custom-groups-save", t("cg.title"), () =>
        ipcClient.setCustomGroups(base, groups, view.context),
      );
      if (result.ok && open.current) {
        setDraft(null);
        await read();
        onChanged();
      }
    } finally {
      savingRef.current = false;
      if (open.current) setSaving(false);
    }
  }

  function edit(group: Group) {
    setBase(view?.groups ?? []);
    setDraft({ ...group, members: [...group.members] });
  }

  function submit(event?: FormEvent) {
    event?.preventDefault();
    if (!draft || !canSave) return;
    const at = base.findIndex((g) => g.id === draft.id);
    void save(at >= 0 ? base.map((g) => (g.id === draft.id ? draft : g)) : [...base, draft]);
  }

  const sourceName = (profileId: string) => view?.sources.find(([id]) => id === profileId)?.[1];
  const canSave =
    !readFailed && !saving && !previewing && preview !== null && !preview.error && draft !== null && draft.name.trim() !== "";

  const close = () => {
    if (savingRef.current) return;
    if (draft) setDraft(null);
    else onClose();
  };

  let content;
  if (!draft) {
    content = (
      <section className="vl-process-rules">
        <div className="vl-process-toolbar vl-custom-toolbar">
          <div className="vl-custom-source">
            <small>{t("cg.source")}</small>
            <strong>{view?.profile_name ?? "—"}</strong>
          </div>
          <div className="vl-process-actions">
            <Button disabled={saving} onClick={() => void read()}>
              {t("proxies.refresh")}
            </Button>
            <Button
              variant="primary"
              disabled={!view?.profile_id || !!view.error || view.candidates.length === 0 || readFailed || saving}
              onClick={() => view?.profile_id && edit(newGroup(view.profile_id))}
            >
              {t("cg.add")}
            </Button>
          </div>
        </div>
        <p className="vl-control-note vl-custom-summary">{t("cg.summary")}</p>
        <details className="vl-custom-help">
          <summary>{t("cg.help")}</summary>
          <p>{t("cg.scope")}</p>
          <p>{t("cg.route")}</p>
        </details>
        {readFailed ? (
          <Button onClick={() => void read()}>{t("home.retryState")}</Button>
        ) : view?.error ? (
          <p className="vl-control-note">{view.error}</p>
        ) : !view ? (
          <p role="status">{t("workflow.loading")}</p>
        ) : null}
        {view && view.groups.length === 0 && <p>{t("cg.empty")}</p>}
        {view && view.groups.length > 0 && (
          <ul className="vl-custom-list">
            {view.groups.map((group) => {
              const resolution = view.resolutions.find(([id]) => id === group.id)?.[1];
              const active = group.profile_id === view.profile_id;
              let line;
              if (resolution && resolution.missing.length > 0 && resolution.members.length > 0) {
                line = (
                  <>
                    <span title={resolution.members.join(", ")}>{summary(resolution.members, 6)}</span>
                    <span className="vl-custom-warn">
                      {t("cg.missingSkipped", { n: resolution.missing.length, nodes: summary(resolution.missing, 3) })}
                    </span>
                  </>
                );
              } else if (resolution?.error) {
                const text =
                  resolution.error + (resolution.missing.length > 0 ? ` · ${summary(resolution.missing, 3)}` : "");
                line = <span className={active ? "vl-custom-warn" : undefined}>{text}</span>;
              } else {
                line = <span title={resolution?.members.join(", ")}>{summary(resolution?.members, 6)}</span>;
              }
              return (
                <li key={group.id} className="vl-custom-list-row" data-id={group.id}>
                  <div>
                    <strong>{group.name}</strong>
                    <small>
                      {group.kind === "select" ? t("cg.manual") : t("cg.auto")} · {sourceName(group.profile_id) ?? t("cg.inactive")}
                    </small>
                    {line}
                  </div>
                  <IconAction icon="edit" label={t("pr.edit")} disabled={saving} onClick={() => edit(group)} />
                </li>
              );
            })}
          </ul>
        )}
      </section>
    );
  } else {
    const activeDraft = draft.profile_id === view?.profile_id;
    const candidates = view?.candidates ?? [];
    const extra = draft.members.filter((m) => !candidates.includes(m));
    content = (
      <form id="vl-form-customgroups" className="vl-process-form vl-custom-form" onSubmit={submit}>
        <p className="vl-control-note">
          {t("cg.source")}: {sourceName(draft.profile_id) ?? (activeDraft ? view?.profile_name : t("cg.inactive"))}
        </p>
        <label>
          {t("cg.name")}
          <TextInput autoFocus maxLength={80} value={draft.name} onChange={(e) => setDraft({ ...draft, name: e.target.value })} />
        </label>
        <div className="vl-custom-pair">
          <Select
            label={t("cg.kind")}
            value={draft.kind}
            options={[
              { value: "select", label: t("cg.manual") },
              { value: "url-test", label: t("cg.auto") },
            ]}
            onChange={(v) => setDraft({ ...draft, kind: v as Group["kind"] })}
          />
          <Select
            label={t("cg.membership")}
            value={draft.membership}
            options={[
              { value: "explicit", label: t("cg.explicit") },
              { value: "filter", label: t("cg.filter") },
            ]}
            onChange={(v) => setDraft({ ...draft, membership: v as Group["membership"] })}
          />
        </div>
        {draft.membership === "explicit" ? (
          <Select
            multiple
            label={t("cg.nodes")}
            value={draft.members}
            options={[
              ...candidates.map((c) => ({ value: c, label: c })),
              ...extra.map((m) => ({ value: m, label: activeDraft ? `${m} (${t("cg.missingTag")})` : m })),
            ]}
            onChange={(values) => setDraft({ ...draft, members: values })}
          />
        ) : (
          <label>
            {t("cg.filter")}
            <TextInput maxLength={256} value={draft.filter} onChange={(e) => setDraft({ ...draft, filter: e.target.value })} />
          </label>
        )}
        {draft.kind === "url-test" && (
          <>
            <p className="vl-control-note">{t("cg.autoNote")}</p>
            <label>
              {t("cg.url")}
              <TextInput value={draft.url} onChange={(e) => setDraft({ ...draft, url: e.target.value })} />
            </label>
            <div className="vl-custom-pair">
              <label>
                {t("cg.interval")}
                <TextInput
                  type="number"
                  min={30}
                  max={86400}
                  value={draft.interval}
                  onChange={(e) => setDraft({ ...draft, interval: Number(e.target.value) })}
                />
              </label>
              <label>
                {t("cg.tolerance")}
                <TextInput
                  type="number"
                  min={1}
                  max={65535}
                  value={draft.tolerance}
                  onChange={(e) => setDraft({ ...draft, tolerance: Number(e.target.value) })}
                />
              </label>
            </div>
          </>
        )}
        <section className="vl-custom-preview" aria-busy={previewing}>
          <div className="vl-custom-preview-head">
            <strong>{t("cg.preview")}</strong>
            {!previewing && draft.membership === "explicit" && preview && preview.missing.length > 0 && (
              <Button
                size="small"
                onClick={() => setDraft({ ...draft, members: draft.members.filter((m) => !preview.missing.includes(m)) })}
              >
                {t("cg.removeMissing")}
              </Button>
            )}
          </div>
          {previewing ? (
            <p>{t("workflow.loading")}</p>
          ) : preview?.error ? (
            <>
              <p className="vl-custom-warn">
                {preview.error}
                {preview.missing.length > 0 ? ` · ${preview.missing.join(", ")}` : ""}
              </p>
              {preview.members.length > 0 && (
                <p className="vl-selectable">
                  {t("cg.activeMembers")}: {preview.members.join(" · ")}
                </p>
              )}
            </>
          ) : (
            <p className="vl-selectable">{preview && preview.members.length > 0 ? preview.members.join(" · ") : "—"}</p>
          )}
        </section>
      </form>
    );
  }

  return (
    <Modal
      open
      width={680}
      title={draft ? t("cg.editor") : t("cg.title")}
      closeDisabled={saving}
      onCancel={close}
      footer={
        draft ? (
          <div className="vl-process-form-actions">
            {(view?.groups.some((g) => g.id === draft.id) ?? false) && (
              <Button tone="danger" disabled={saving} onClick={() => void save(base.filter((g) => g.id !== draft.id))}>
                {t("pr.remove")}
              </Button>
            )}
            <Button disabled={saving} onClick={() => setDraft(null)}>
              {t("pr.cancel")}
            </Button>
            <Button variant="primary" type="submit" form="vl-form-customgroups" disabled={!canSave} loading={saving}>
              {t("pr.save")}
            </Button>
          </div>
        ) : undefined
      }
    >
      {content}
    </Modal>
  );
}

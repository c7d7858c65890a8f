// The editor of custom groups: the list with the members each resolves to, and a group's editor
// with a live preview 250 ms after the last change. Saving sends the list as read together with
// the configuration context it was read in.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { ipcClient } from "../../ipc/client";
import { useText } from "../../i18n";
import { Button, Modal } from "../../kit";
import { notices } from "../../notices/publisher";
import { useLatestRead } from "../../utils/latestRead";
import { CustomGroupForm } from "./CustomGroupForm";
import { CustomGroupList } from "./CustomGroupList";
import { useGroupPreview } from "./useGroupPreview";
import "./customGroups.css";
export type { CustomGroup as Group, GroupResolution, CustomGroupsView } from "../../ipc/types";
import type { CustomGroup as Group, CustomGroupsView } from "../../ipc/types";

export interface CustomGroupsDialogProps {
  onClose: () => void;
  onChanged: () => void;
}

export function CustomGroupsDialog({ onClose, onChanged }: CustomGroupsDialogProps) {
  const t = useText();
  const [view, setView] = useState<CustomGroupsView | null>(null);
  const [readFailed, setReadFailed] = useState(false);
  const [draft, setDraft] = useState<Group | null>(null);
  const [base, setBase] = useState<Group[]>([]);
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
    const stops = [
      ipcClient.onProfileSwitched(() => void read()),
      ipcClient.onProfileUpdated(() => void read()),
      ipcClient.onEngineChanged(() => void read()),
    ];
    return () => {
      for (const stop of stops)
        stop.then((s) => s()).catch((error: unknown) => void notices.error(error, "custom-groups-listener"));
    };
  }, [read]);

  const { preview, previewing } = useGroupPreview(draft, view?.context);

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
    !readFailed &&
    !saving &&
    !previewing &&
    preview !== null &&
    !preview.error &&
    draft !== null &&
    draft.name.trim() !== "";

  const close = () => {
    if (savingRef.current) return;
    if (draft) setDraft(null);
    else onClose();
  };

  const content = draft ? (
    <CustomGroupForm
      view={view}
      draft={draft}
      setDraft={setDraft}
      preview={preview}
      previewing={previewing}
      sourceName={sourceName}
      onSubmit={submit}
    />
  ) : (
    <CustomGroupList
      view={view}
      readFailed={readFailed}
      saving={saving}
      sourceName={sourceName}
      onRefresh={() => void read()}
      onEdit={edit}
    />
  );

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

// The Overrides tab's state: the list of overrides, the shown one and its pending text, the rename
// field, the create form, and one action at a time through the native commands.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { ipcClient } from "../../ipc/client";
import { errorText } from "../../ipc/errors";
import type { OverrideDef, OverrideKind } from "../../ipc/types";
import { notices } from "../../notices/publisher";
import { useLatestRead } from "../../utils/latestRead";

/** The editor's unsaved text of one override. */
interface Draft {
  id: string;
  text: string;
  /** Why its last save was refused, when the store keeps no error of it (a refused change is rolled back). */
  failure: string | null;
}

// The draft lives as long as the window: leaving the tab (a failed save's notice opens the
// diagnostics, say) and coming back finds it in the editor again. It goes when it is saved, when
// another override is chosen, or when its override is deleted.
let held: Draft | null = null;

/** The draft kept for the window's life; `clear` forgets it (a fresh window's state). */
export const heldDraft = {
  clear(): void {
    held = null;
  },
};

export interface OverridesInputs {
  activeId: string | null;
  onCreateClose: () => void;
  onChanged: () => void;
}

export function useOverrides({ activeId, onCreateClose, onChanged }: OverridesInputs) {
  const [overrides, setOverrides] = useState<OverrideDef[]>([]);
  const [loadFailed, setLoadFailed] = useState(false);
  const [selectedId, setSelectedId] = useState<string | null>(() => held?.id ?? null);
  const [draft, setDraftState] = useState<Draft | null>(() => held);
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

  const keepDraft = (next: Draft | null) => {
    held = next;
    setDraftState(next);
  };

  const { read: load, mounted } = useLatestRead(
    () => ipcClient.listOverrides(),
    (list) => {
      const next = Array.isArray(list) ? list : [];
      // A draft of an override that is gone has nowhere to be saved.
      if (held && !next.some((o) => o.id === held?.id)) keepDraft(null);
      setOverrides(next);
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
  const shownDraft = shown && draft?.id === shown.id ? draft : null;
  const editorText = shown ? (shownDraft?.text ?? shown.content) : "";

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

  /** Runs `work`; a failure is published under `source`, a success resolves it. */
  async function reported(source: string, work: () => Promise<void>): Promise<void> {
    try {
      await work();
      void notices.resolve(source);
    } catch (error) {
      void notices.error(error, source);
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
        keepDraft(null);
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
    const content = draft?.id === o.id ? draft.text : o.content;
    void action(`save:${o.id}`, async () => {
      // The text stays in the editor until it is saved; a refusal of the text itself (the engine's
      // render of a bound override, rolled back with the change) is told under the editor, where a
      // validation's error stands.
      let stored = false;
      try {
        await ipcClient.updateOverride(o.id, content, null);
        stored = true;
        await ipcClient.validateOverrides();
        await ipcClient.applyOverrides();
      } catch (error) {
        void notices.error(error, source);
        keepDraft({ id: o.id, text: content, failure: stored ? null : errorText(error) });
        await load();
        onChanged();
        return;
      }
      void notices.resolve(source);
      const loaded = await load();
      // Saved: the draft goes (a view left meanwhile reads the stored text anew when it comes back).
      if (held?.id === o.id && (loaded || !mounted.current)) keepDraft(null);
      if (!mounted.current) return;
      setSelectedId(o.id);
      onChanged();
    });
  }

  function startRename(o: OverrideDef) {
    renameCancelled.current = false;
    setRenameText(o.name);
    setRenamingId(o.id);
  }

  function cancelRename() {
    renameCancelled.current = true;
    setRenamingId(null);
  }

  function commitRename(o: OverrideDef) {
    setRenamingId(null);
    if (renameCancelled.current) return;
    const name = renameText.trim();
    if (!name || inFlight.current) return;
    void action(`rename:${o.id}`, () =>
      reported(`override-rename-${o.id}`, async () => {
        await ipcClient.updateOverride(o.id, null, name);
        await load();
      }),
    );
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
      if (held?.id === o.id) keepDraft(null);
      if (mounted.current && (selectedId === null || selectedId === o.id)) setSelectedId(null);
      void notices.resolve(source);
      await load();
      onChanged();
    });
  }

  function setEnabled(o: OverrideDef, enabled: boolean) {
    void action(`enable:${o.id}`, () =>
      reported(`override-enabled-${o.id}`, async () => {
        await ipcClient.setOverrideEnabled(o.id, enabled);
        await load();
        onChanged();
      }),
    );
  }

  function setBinding(o: OverrideDef, enabled: boolean) {
    if (activeId === null || inFlight.current) return;
    const profileId = activeId;
    void action(`bind:${o.id}`, () =>
      reported(`override-bind-${profileId}-${o.id}`, async () => {
        await ipcClient.toggleOverrideBinding(profileId, o.id, enabled);
        onChanged();
      }),
    );
  }

  function select(o: OverrideDef) {
    if (inFlight.current) return;
    setRenamingId(null);
    setSelectedId(o.id);
    keepDraft(null);
  }

  function edit(o: OverrideDef, text: string) {
    setSelectedId(o.id);
    keepDraft({ id: o.id, text, failure: draft?.id === o.id ? draft.failure : null });
  }

  return {
    overrides,
    loadFailed,
    load,
    shown,
    editorText,
    /** Why the shown override's draft was refused, when the store keeps no error of it. */
    saveFailure: shownDraft?.failure ?? null,
    busy,
    isBusy: busy !== null,
    create: { name: newName, setName: setNewName, kind: newKind, setKind: setNewKind, creating, submit: submitCreate },
    rename: {
      id: renamingId,
      text: renameText,
      setText: setRenameText,
      start: startRename,
      cancel: cancelRename,
      commit: commitRename,
    },
    save,
    remove,
    setEnabled,
    setBinding,
    select,
    edit,
  };
}

export type Overrides = ReturnType<typeof useOverrides>;

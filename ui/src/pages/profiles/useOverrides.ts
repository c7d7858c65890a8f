// The Overrides tab's state: the list of overrides, the shown one and its pending text, the rename
// field, the create form, and one action at a time through the native commands.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { ipcClient } from "../../ipc/client";
import type { OverrideDef, OverrideKind } from "../../ipc/types";
import { notices } from "../../notices/publisher";
import { useLatestRead } from "../../utils/latestRead";

export interface OverridesInputs {
  activeId: string | null;
  onCreateClose: () => void;
  onChanged: () => void;
}

export function useOverrides({ activeId, onCreateClose, onChanged }: OverridesInputs) {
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
    setPendingText(null);
  }

  function edit(o: OverrideDef, text: string) {
    setSelectedId(o.id);
    setPendingText(text);
  }

  return {
    overrides,
    loadFailed,
    load,
    shown,
    editorText,
    busy,
    isBusy: busy !== null,
    create: { name: newName, setName: setNewName, kind: newKind, setKind: setNewKind, creating, submit: submitCreate },
    rename: { id: renamingId, text: renameText, setText: setRenameText, start: startRename, cancel: cancelRename, commit: commitRename },
    save,
    remove,
    setEnabled,
    setBinding,
    select,
    edit,
  };
}

export type Overrides = ReturnType<typeof useOverrides>;

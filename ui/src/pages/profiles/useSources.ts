// The Sources tab's data and work: the profiles, the active id and the profiles' statuses read
// together, one import batch at a time, files dropped on the window, and the card's actions.
import { useCallback, useEffect, useRef, useState } from "react";
import { useText } from "../../i18n";
import { ipcClient } from "../../ipc/client";
import { errorText } from "../../ipc/notices";
import { notices } from "../../notices/publisher";
import { noticeText } from "../../notices/texts";
import { useLatestRead } from "../../utils/latestRead";
import { releaseSubscription } from "../../utils/subscriptions";
import { FIRST_CONNECTION_KEY, PROFILE_SWITCHED_EVENT, type Profile, type ProfileStatus } from "./model";
import type { CardAction } from "./ProfileCard";

/** One item of an import batch: how it is imported. */
type ImportItem = () => Promise<unknown>;

function markFirstConnection(): void {
  try {
    window.localStorage.setItem(FIRST_CONNECTION_KEY, "pending");
  } catch {
    // Storage refused: the first-connection setup is simply not offered.
  }
  window.dispatchEvent(new Event(PROFILE_SWITCHED_EVENT));
}

export function useSources() {
  const t = useText();
  const [profiles, setProfiles] = useState<Profile[]>([]);
  const [activeId, setActiveId] = useState<string | null>(null);
  const [statuses, setStatuses] = useState<ProfileStatus[]>([]);
  const [importOpen, setImportOpen] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  const [dropping, setDropping] = useState(false);
  const batchRunning = useRef(false);

  const { read, mounted } = useLatestRead(
    () => Promise.allSettled([ipcClient.listProfiles(), ipcClient.activeProfileId(), ipcClient.profileStatuses()]),
    ([list, active, states]) => {
      if (list.status === "fulfilled") setProfiles(Array.isArray(list.value) ? list.value : []);
      if (active.status === "fulfilled") setActiveId(active.value ?? null);
      if (states.status === "fulfilled") setStatuses(Array.isArray(states.value) ? states.value : []);
      const failures = [list, active, states].filter((r) => r.status === "rejected");
      if (failures.length) notices.error(failures.map((r) => errorText(r.reason)).join("; "), "profiles-read");
    },
    (error) => notices.error(error, "profiles-read"),
  );

  useEffect(() => {
    void read();
    const registration = ipcClient.onProfileUpdated(() => void read());
    return () => releaseSubscription(registration);
  }, [read]);

  // One import batch at a time; items run in order and a failed one does not stop the rest.
  const runBatch = useCallback(
    async (items: ImportItem[]): Promise<boolean> => {
      if (items.length === 0 || batchRunning.current) return false;
      batchRunning.current = true;
      setBusy("import");
      let allOk = true;
      for (let n = 0; n < items.length; n += 1) {
        let noActive: boolean;
        try {
          noActive = (await ipcClient.activeProfileId()) === null;
        } catch {
          noActive = false; // unknown, not none
        }
        const result = await notices.run(`profile-import-${n}`, "", items[n]!, noticeText("import.done"), {
          titleKey: "profiles.title",
          nextActions: noActive ? ["continueSetup"] : undefined,
        });
        if (!result.ok) allOk = false;
        else if (noActive) markFirstConnection();
      }
      batchRunning.current = false;
      if (mounted.current) setBusy(null);
      await read();
      if (allOk && mounted.current) setImportOpen(false);
      return allOk;
    },
    [read, mounted],
  );

  // Files dropped on the window, while the Configuration page is shown.
  useEffect(() => {
    const registration = ipcClient.onDragDrop((e) => {
      if (e.kind === "enter" || e.kind === "over") setDropping(true);
      else setDropping(false);
      if (e.kind === "drop") void runBatch(e.paths.map((path) => () => ipcClient.importProfileFile(path)));
    });
    registration.catch((error: unknown) => notices.error(error, "profile-file-import"));
    return () => releaseSubscription(registration);
  }, [runBatch]);

  const cardAction = (action: CardAction, id: string, run: () => Promise<unknown>) => {
    if (busy) return;
    const actionId = `${action}-${id}`;
    setBusy(actionId);
    void notices
      .run(`profile-${actionId}`, t("profiles.title"), run, undefined, {
        titleKey: "profiles.title",
        feedback: "error-only",
      })
      .then(async (result) => {
        if (result.ok && action === "activate") window.dispatchEvent(new Event(PROFILE_SWITCHED_EVENT));
        if (mounted.current) setBusy(null);
        await read();
      });
  };

  return { profiles, activeId, statuses, read, busy, dropping, importOpen, setImportOpen, runBatch, cardAction };
}

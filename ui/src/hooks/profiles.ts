// The profiles as the windows read them: the active profile's name, and the list
// with the active id. Reads are guarded against stale answers; the hooks follow the
// switch events while the calling view lives.
import { useEffect, useState } from "react";
import { ipcClient } from "../ipc/client";
import { logFailureOf } from "../ipc/diagLog";
import { releaseSubscription } from "../utils/subscriptions";
import { useGenerationTracker } from "../utils/timers";
import { useTrackedValue, type TrackedValue } from "./trackedRead";

const PROFILE_NAME = "profile-name";

/**
 * The active profile's name, loaded at mount and after every profile switch (the
 * native `profile://switched`, which is passed on as the window's
 * `vl:profile-switched`, and that window event from the pages). Of overlapping
 * loads only the latest started one sets the name; a failed load keeps it.
 */
export function useActiveProfileName(): string {
  const [name, setName] = useState("");
  const tracker = useGenerationTracker();
  useEffect(() => {
    const load = () => {
      const generation = tracker.begin(PROFILE_NAME);
      Promise.all([ipcClient.listProfiles(), ipcClient.activeProfileId()]).then(([profiles, activeId]) => {
        if (!tracker.current(PROFILE_NAME, generation)) return;
        const active = Array.isArray(profiles) ? profiles.find((p) => p?.id === activeId) : undefined;
        setName(typeof active?.name === "string" ? active.name : "");
      }, logFailureOf("profile name"));
    };
    load();
    const registration = ipcClient.onProfileSwitched(() => window.dispatchEvent(new Event("vl:profile-switched")));
    window.addEventListener("vl:profile-switched", load);
    return () => {
      tracker.invalidate(PROFILE_NAME);
      window.removeEventListener("vl:profile-switched", load);
      releaseSubscription(registration);
    };
  }, [tracker]);
  return name;
}

export interface ProfileList {
  /** The ids of the profiles, in their order. */
  ids: TrackedValue<string[]>;
  activeId: TrackedValue<string | null>;
}

/** The profiles' ids and the active id, each read on demand under `label` ("<label> profiles"…). */
export function useProfileList(label: string): ProfileList {
  const ids = useTrackedValue(
    `${label} profiles`,
    ipcClient.listProfiles,
    (list) => (Array.isArray(list) ? list.map((p) => p.id) : []),
    [],
  );
  const activeId = useTrackedValue(
    `${label} active`,
    ipcClient.activeProfileId,
    (id): string | null => id ?? null,
    null,
  );
  return { ids, activeId };
}

// The live preview of a custom group's draft: what it resolves to in the configuration context
// `context`, read 250 ms after the last change; an answer for an older draft is dropped.
import { useEffect, useState } from "react";
import { ipcClient } from "../../ipc/client";
import type { CustomGroup as Group, GroupResolution } from "../../ipc/types";
import { notices } from "../../notices/publisher";
import { useLatestRead } from "../../utils/latestRead";

export function useGroupPreview(
  draft: Group | null,
  context: string | undefined,
): { preview: GroupResolution | null; previewing: boolean } {
  const [preview, setPreview] = useState<GroupResolution | null>(null);
  const [previewing, setPreviewing] = useState(false);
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
  return { preview, previewing };
}

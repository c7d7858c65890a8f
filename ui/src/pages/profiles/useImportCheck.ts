// The import dialog's check of a text: a quick inspection against the engine of the settings while
// the user types, then, for a text it finds compatible, the import's own full check.
import { useEffect, useState } from "react";
import { ipcClient } from "../../ipc/client";
import { notices } from "../../notices/publisher";
import { useLatestRead } from "../../utils/latestRead";
import { releaseSubscription } from "../../utils/subscriptions";
import type { ImportInspection } from "./model";

/** How long typing pauses before the text is checked. */
export const INSPECT_DELAY_MS = 300;

/** The import's full check of a text the quick inspection found compatible. */
type FullCheck = { state: "checking" } | { state: "ok" } | { state: "refused"; reason: string };

const errorText = (error: unknown) =>
  typeof error === "string" ? error : error instanceof Error ? error.message : String(error);

/** The inspection of `text`, again on a retry and when the engine changes; `onReady` hears whether it allows an import. */
export function useImportCheck(text: string, onReady: (ready: boolean) => void) {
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

  return { result, full, failed, version, retry: () => setRetries((n) => n + 1) };
}

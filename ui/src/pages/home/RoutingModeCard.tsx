import { useEffect, useState } from "react";
import { ipcClient } from "../../ipc/client";
import { logFailureOf } from "../../ipc/diagLog";
import { useText } from "../../i18n";
import { Segments } from "../../kit";
import { notices } from "../../notices/publisher";
import { noticeText } from "../../notices/texts";
import { releaseSubscription } from "../../utils/subscriptions";
import { useGenerationTracker } from "../../utils/timers";

const LOAD = "mode";
export const ROUTING_MODES = ["direct", "rule", "global"] as const;
type RoutingMode = (typeof ROUTING_MODES)[number];

const isRoutingMode = (value: unknown): value is RoutingMode =>
  typeof value === "string" && (ROUTING_MODES as readonly string[]).includes(value);

/**
 * The Overview's routing mode: the mode the application last set, changed through
 * `set_core_mode`. The shown value changes only through `core://mode`, so the control
 * never shows a mode the engine refused; a failed change reports its error as a notice.
 */
export function RoutingModeCard() {
  const t = useText();
  const tracker = useGenerationTracker();
  const [mode, setMode] = useState<RoutingMode | null>(null);
  const [failed, setFailed] = useState(false);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    const generation = tracker.begin(LOAD);
    ipcClient
      .coreMode()
      .then((value) => {
        if (!tracker.current(LOAD, generation)) return;
        setMode(isRoutingMode(value) ? value : null);
        setFailed(false);
      })
      .catch((error: unknown) => {
        if (tracker.current(LOAD, generation)) setFailed(true);
        logFailureOf("core_mode")(error);
      });
    const registration = ipcClient.onCoreMode<string>((value) => {
      tracker.invalidate(LOAD);
      if (isRoutingMode(value)) {
        setMode(value);
        setFailed(false);
      }
    });
    return () => {
      tracker.invalidate(LOAD);
      releaseSubscription(registration);
    };
  }, [tracker]);

  async function choose(next: RoutingMode) {
    setBusy(true);
    try {
      await notices.run("core-mode", noticeText("core.mode"), () => ipcClient.setCoreMode(next), undefined, {
        feedback: "error-only",
      });
    } finally {
      setBusy(false);
    }
  }

  return (
    <section className="vl-card vl-mode-control" aria-label={t("studio.mode")}>
      <h2 className="vl-home-card-title">{t("studio.mode")}</h2>
      <Segments
        label={t("studio.mode")}
        value={mode ?? ""}
        options={ROUTING_MODES.map((m) => ({ value: m, label: t(`mode.${m}`) }))}
        onChange={(value) => void choose(value as RoutingMode)}
        disabled={busy || mode === null || failed}
      />
    </section>
  );
}

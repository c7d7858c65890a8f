import { useState } from "react";
import { ipcClient, routingModes, type RoutingMode } from "../../ipc/client";
import { useText } from "../../i18n";
import { Segments } from "../../kit";
import { notices } from "../../notices/publisher";
import { noticeText } from "../../notices/texts";

export const ROUTING_MODES = routingModes;

export const isRoutingMode = (value: unknown): value is RoutingMode =>
  typeof value === "string" && (ROUTING_MODES as readonly string[]).includes(value);

export interface RoutingModeCardProps {
  /** The mode the application last set, as read or announced by `core://mode`; null before. */
  mode: string | null;
  /** The last read of the mode failed. */
  failed: boolean;
  /** A toggle or guided step of the page runs. */
  busy: boolean;
}

/**
 * The Overview's routing mode: a choice runs `set_core_mode`; the shown value changes only
 * through `core://mode` (the page's state), so the control never shows a mode the engine
 * refused. A failed change reports its error as a notice.
 */
export function RoutingModeCard({ mode, failed, busy }: RoutingModeCardProps) {
  const t = useText();
  const [changing, setChanging] = useState(false);

  async function choose(next: RoutingMode) {
    setChanging(true);
    try {
      await notices.run("core-mode", noticeText("core.mode"), () => ipcClient.setCoreMode(next), undefined, {
        feedback: "error-only",
      });
    } finally {
      setChanging(false);
    }
  }

  return (
    <section className="vl-card vl-mode-control" aria-label={t("studio.mode")}>
      <h2 className="vl-home-card-title">{t("studio.mode")}</h2>
      <Segments
        label={t("studio.mode")}
        value={isRoutingMode(mode) ? mode : ""}
        options={ROUTING_MODES.map((m) => ({ value: m, label: t(`mode.${m}`) }))}
        onChange={(value) => void choose(value as RoutingMode)}
        disabled={busy || changing || !isRoutingMode(mode) || failed}
      />
    </section>
  );
}

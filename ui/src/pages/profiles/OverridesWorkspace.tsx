import { useText } from "../../i18n";
import { Button } from "../../kit";
import { OverrideCreateDialog } from "./OverrideCreateDialog";
import { OverrideDetail, OverrideList } from "./OverrideDetail";
import { useOverrides } from "./useOverrides";
import "./overrides.css";
export type { OverrideKind, OverrideDef } from "../../ipc/types";

/** The page's profile list as the view reads it. */
export interface OverrideProfile {
  id: string;
  override_ids?: readonly string[];
}

export interface OverridesWorkspaceProps {
  profiles: readonly OverrideProfile[];
  activeId: string | null;
  createOpen: boolean;
  onCreateClose: () => void;
  onChanged: () => void;
}

/** Whether the active profile runs the override. */
export function isBound(profiles: readonly OverrideProfile[], activeId: string | null, id: string): boolean {
  if (activeId === null) return false;
  const active = profiles.find((p) => p.id === activeId);
  return active?.override_ids?.includes(id) ?? false;
}

/**
 * The Overrides tab: the list of overrides, the create dialog, the editor of the shown override with
 * its switches, and its last validation error. Every change goes through the native commands; the
 * view keeps nothing of its own beyond what the user is editing.
 */
export function OverridesWorkspace({
  profiles,
  activeId,
  createOpen,
  onCreateClose,
  onChanged,
}: OverridesWorkspaceProps) {
  const t = useText();
  const ov = useOverrides({ activeId, onCreateClose, onChanged });
  const { shown } = ov;

  let body;
  if (ov.overrides.length === 0) {
    body = ov.loadFailed ? (
      <div className="vl-empty">
        <p role="status">{t("ov.loadFailed")}</p>
        <Button size="small" onClick={() => void ov.load()}>
          {t("ov.retry")}
        </Button>
      </div>
    ) : (
      <div className="vl-empty">
        <p>{t("ov.empty")}</p>
      </div>
    );
  } else if (shown) {
    body = (
      <div className="vl-context-layout">
        <OverrideList ov={ov} shown={shown} />
        <OverrideDetail ov={ov} shown={shown} activeId={activeId} bound={isBound(profiles, activeId, shown.id)} />
      </div>
    );
  }

  return (
    <div className="vl-overrides-workspace">
      <OverrideCreateDialog open={createOpen} form={ov.create} busy={ov.isBusy} onClose={onCreateClose} />
      {body}
    </div>
  );
}

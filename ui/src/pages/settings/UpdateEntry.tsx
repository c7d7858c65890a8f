import { useEffect, useState } from "react";
import { useText } from "../../i18n";
import { ipcClient } from "../../ipc/client";
import { Button, Icon, ProgressRing } from "../../kit";
import type { UpdateState } from "../../ipc/types";

/** What the header's update entry shows for a state. */
export function updateEntryView(state: UpdateState) {
  const active = state.downloaded ? null : state.progress;
  const percent =
    active && active[1] > 0 ? Math.min(100, Math.max(0, Math.floor((active[0] / active[1]) * 100))) : null;
  const title = state.downloaded ? "home.updateReady" : active ? "home.updateDownloading" : "home.updateAvailable";
  const action = state.downloaded ? "home.updateInstall" : active ? "home.updateViewProgress" : "home.updateGoBtn";
  const version = `v${state.version.replace(/^[vV]/, "")}`;
  return { active, percent, title, action, version };
}

/** The header's entry to the update: shown while an update is known, with its download progress. */
export function UpdateEntry({ onOpen }: { onOpen: () => void }) {
  const t = useText();
  const [state, setState] = useState<UpdateState | null>(null);
  useEffect(() => {
    let alive = true;
    let evented = false;
    const off = ipcClient.onUpdateState((s) => {
      evented = true;
      if (alive) setState(s);
    });
    off.then(
      () =>
        ipcClient.updateStateGet().then(
          (s) => alive && !evented && setState(s),
          () => undefined,
        ),
      () => undefined,
    );
    return () => {
      alive = false;
      void off.then(
        (f) => f(),
        () => undefined,
      );
    };
  }, []);
  if (!state) return null;
  const v = updateEntryView(state);
  const percentText = v.percent !== null ? `${v.percent}%` : null;
  const label = [t(v.title), v.version, percentText, t(v.action)].filter(Boolean).join(" · ");
  return (
    <Button context="toolbar" className="vl-update-entry" title={label} aria-label={label} onClick={onOpen}>
      <span className="vl-update-icon" aria-hidden="true">
        {v.active ? (
          <ProgressRing size={16} value={v.percent ?? undefined} label={t(v.title)} />
        ) : (
          <Icon name={state.downloaded ? "check" : "download"} size={16} />
        )}
      </span>
      <span className="vl-update-title">{t(v.title)}</span>
      <span className="vl-update-meta">{percentText ?? v.version}</span>
    </Button>
  );
}

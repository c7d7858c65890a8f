import { useText } from "../../i18n";
import type { OverrideDef } from "../../ipc/types";
import { Button, FitItems, IconAction, Switch, TextInput } from "../../kit";
import type { Overrides } from "./useOverrides";

const ROW_HEIGHT = 68;

/** The list of overrides, the shown one marked current. */
export function OverrideList({ ov, shown }: { ov: Overrides; shown: OverrideDef }) {
  const t = useText();
  return (
    <nav className="vl-context-nav">
      <FitItems
        items={ov.overrides}
        rowHeight={ROW_HEIGHT}
        label={t("ov.title")}
        className="vl-override-list"
        render={(o) => {
          const current = o.id === shown.id;
          return (
            <button
              key={o.id}
              type="button"
              className={`vl-profile-list-item${current ? " active" : ""}`}
              aria-current={current ? "page" : undefined}
              title={o.name}
              disabled={ov.isBusy}
              onClick={() => ov.select(o)}
            >
              <span className="vl-override-item-name">{o.name}</span>
              <span className="vl-override-item-kind">{t(o.kind === "script" ? "ov.kindScript" : "ov.kindMerge")}</span>
            </button>
          );
        }}
      />
    </nav>
  );
}

/** The shown override's name (renamed in place), its switches, its editor, its last error and its actions. */
export function OverrideDetail({
  ov,
  shown,
  activeId,
  bound,
}: {
  ov: Overrides;
  shown: OverrideDef;
  activeId: string | null;
  bound: boolean;
}) {
  const t = useText();
  const { isBusy, busy, rename } = ov;
  return (
    <section className="vl-override-detail">
      <div className="vl-editor-tools">
        <div className="vl-override-title">
          {rename.id === shown.id ? (
            <TextInput
              autoFocus
              className="vl-override-rename"
              aria-label={t("profiles.rename")}
              value={rename.text}
              onChange={(e) => rename.setText(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter") e.currentTarget.blur();
                else if (e.key === "Escape") {
                  e.preventDefault();
                  rename.cancel();
                }
              }}
              onBlur={() => rename.commit(shown)}
            />
          ) : (
            <h2 title={shown.name}>{shown.name}</h2>
          )}
          <IconAction icon="edit" label={t("profiles.rename")} disabled={isBusy} onClick={() => rename.start(shown)} />
        </div>
        <div className="vl-override-state-controls">
          <label className="vl-override-switch">
            <Switch
              size="compact"
              checked={shown.enabled}
              disabled={isBusy}
              onChange={(on) => ov.setEnabled(shown, on)}
            />
            <span>{t("ov.enabled")}</span>
          </label>
          <label className="vl-override-switch">
            <Switch
              size="compact"
              checked={activeId !== null && bound}
              disabled={activeId === null || isBusy}
              onChange={(on) => ov.setBinding(shown, on)}
            />
            <span>{t("ov.bind")}</span>
          </label>
        </div>
      </div>
      <div className="vl-editor">
        <div className="vl-editor-head">{shown.kind === "script" ? "JavaScript" : "YAML"}</div>
        <textarea
          className="vl-override-text vl-mono vl-selectable"
          aria-label={t("ov.edit")}
          spellCheck={false}
          readOnly={isBusy}
          value={ov.editorText}
          onChange={(e) => ov.edit(shown, e.target.value)}
        />
      </div>
      {(ov.saveFailure ?? shown.last_error) ? (
        <div className="vl-control-note vl-override-error">{ov.saveFailure ?? shown.last_error}</div>
      ) : null}
      <div className="vl-profile-actions">
        <Button
          tone="danger"
          disabled={isBusy}
          loading={busy === `remove:${shown.id}`}
          onClick={() => ov.remove(shown)}
        >
          {t("profiles.remove")}
        </Button>
        <Button
          variant="primary"
          disabled={isBusy}
          loading={busy === `save:${shown.id}`}
          onClick={() => ov.save(shown)}
        >
          {busy === `save:${shown.id}` ? "…" : t("ov.save")}
        </Button>
      </div>
    </section>
  );
}

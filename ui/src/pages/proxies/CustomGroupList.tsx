// The custom groups of every profile, each with the members it resolves to in the running
// configuration, and the ways to add or edit one.
import { useText } from "../../i18n";
import type { CustomGroup as Group, CustomGroupsView } from "../../ipc/types";
import { Button, IconAction } from "../../kit";

/** A public HTTPS address that answers 204 with an empty body. */
export const DEFAULT_TEST_URL = "https://www.gstatic.com/generate_204";

function newGroup(profileId: string): Group {
  const id = globalThis.crypto?.randomUUID?.() ?? `${Date.now().toString(16)}${Math.random().toString(16).slice(2)}`;
  return {
    id,
    profile_id: profileId,
    name: "",
    kind: "select",
    membership: "explicit",
    members: [],
    filter: "",
    url: DEFAULT_TEST_URL,
    interval: 300,
    tolerance: 50,
  };
}

/** At most `limit` names joined by " · ", then " +k" for the rest; "—" for none. */
export function summary(names: readonly string[] | undefined, limit: number): string {
  if (!names) return "—";
  const head = names.slice(0, limit).join(" · ");
  return names.length > limit ? `${head} +${names.length - limit}` : head;
}

export function CustomGroupList({
  view,
  readFailed,
  saving,
  sourceName,
  onRefresh,
  onEdit,
}: {
  view: CustomGroupsView | null;
  readFailed: boolean;
  saving: boolean;
  sourceName: (profileId: string) => string | undefined;
  onRefresh: () => void;
  /** Opens the editor on a group, or on a new one of the active profile. */
  onEdit: (group: Group) => void;
}) {
  const t = useText();
  return (
    <section className="vl-process-rules">
      <div className="vl-process-toolbar vl-custom-toolbar">
        <div className="vl-custom-source">
          <small>{t("cg.source")}</small>
          <strong>{view?.profile_name ?? "—"}</strong>
        </div>
        <div className="vl-process-actions">
          <Button disabled={saving} onClick={onRefresh}>
            {t("proxies.refresh")}
          </Button>
          <Button
            variant="primary"
            disabled={!view?.profile_id || !!view.error || view.candidates.length === 0 || readFailed || saving}
            onClick={() => view?.profile_id && onEdit(newGroup(view.profile_id))}
          >
            {t("cg.add")}
          </Button>
        </div>
      </div>
      <p className="vl-control-note vl-custom-summary">{t("cg.summary")}</p>
      <details className="vl-custom-help">
        <summary>{t("cg.help")}</summary>
        <p>{t("cg.scope")}</p>
        <p>{t("cg.route")}</p>
      </details>
      {readFailed ? (
        <Button onClick={onRefresh}>{t("home.retryState")}</Button>
      ) : view?.error ? (
        <p className="vl-control-note">{view.error}</p>
      ) : !view ? (
        <p role="status">{t("workflow.loading")}</p>
      ) : null}
      {view && view.groups.length === 0 && <p>{t("cg.empty")}</p>}
      {view && view.groups.length > 0 && (
        <ul className="vl-custom-list">
          {view.groups.map((group) => {
            const resolution = view.resolutions.find(([id]) => id === group.id)?.[1];
            const active = group.profile_id === view.profile_id;
            let line;
            if (resolution && resolution.missing.length > 0 && resolution.members.length > 0) {
              line = (
                <>
                  <span title={resolution.members.join(", ")}>{summary(resolution.members, 6)}</span>
                  <span className="vl-custom-warn">
                    {t("cg.missingSkipped", { n: resolution.missing.length, nodes: summary(resolution.missing, 3) })}
                  </span>
                </>
              );
            } else if (resolution?.error) {
              const text =
                resolution.error + (resolution.missing.length > 0 ? ` · ${summary(resolution.missing, 3)}` : "");
              line = <span className={active ? "vl-custom-warn" : undefined}>{text}</span>;
            } else {
              line = <span title={resolution?.members.join(", ")}>{summary(resolution?.members, 6)}</span>;
            }
            return (
              <li key={group.id} className="vl-custom-list-row" data-id={group.id}>
                <div>
                  <strong>{group.name}</strong>
                  <small>
                    {group.kind === "select" ? t("cg.manual") : t("cg.auto")} ·{" "}
                    {sourceName(group.profile_id) ?? t("cg.inactive")}
                  </small>
                  {line}
                </div>
                <IconAction icon="edit" label={t("pr.edit")} disabled={saving} onClick={() => onEdit(group)} />
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

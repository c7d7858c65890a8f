import { useText } from "../../i18n";
import { formatAge, usageShare, type Profile } from "./model";

/** The profiles beside the shown one's card: name, in-use mark, kind and age, and the quota used. */
export function SourceList({
  profiles,
  shownId,
  activeId,
  onSelect,
}: {
  profiles: readonly Profile[];
  shownId: string | undefined;
  activeId: string | null;
  onSelect: (id: string) => void;
}) {
  const t = useText();
  return (
    <nav className="vl-context-nav" aria-label={t("studio.sources")}>
      <div className="vl-context-scroll vl-profile-list">
        {profiles.map((p) => {
          const share = usageShare(p.traffic);
          const current = shownId === p.id;
          return (
            <button
              key={p.id}
              type="button"
              className={`vl-profile-list-item${current ? " active" : ""}`}
              aria-current={current ? "true" : undefined}
              onClick={() => onSelect(p.id)}
            >
              <span className="vl-profile-item-head">
                <span className="vl-profile-item-name">{p.name}</span>
                {p.id === activeId && <span className="vl-profile-active-pill">{t("profiles.inUse")}</span>}
              </span>
              <span className="vl-profile-item-meta">
                {t(p.kind === "remote" ? "profiles.remote" : "profiles.local")} · {formatAge(t, p.last_updated)}
              </span>
              {share !== null && (
                <span className="vl-profile-quota-track" aria-hidden="true">
                  <span style={{ width: `${share}%` }} />
                </span>
              )}
            </button>
          );
        })}
      </div>
    </nav>
  );
}

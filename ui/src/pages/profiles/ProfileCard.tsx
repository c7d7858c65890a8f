import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useText } from "../../i18n";
import { Button, Icon, IconAction, Select } from "../../kit";
import { useCopyFeedback } from "../../utils/copy";
import { formatAge, formatAmount, formatDateTime, usageShare, type Profile, type ProfileStatus } from "./model";

export type CardAction = "update" | "activate" | "remove" | "interval" | "rename";

export interface ProfileCardProps {
  profile: Profile;
  status: ProfileStatus | undefined;
  active: boolean;
  /** An action or an import runs: the card's buttons are disabled. */
  busy: boolean;
  onAction: (action: CardAction, id: string, run: () => Promise<unknown>) => void;
  calls: {
    update: (id: string) => Promise<unknown>;
    activate: (id: string) => Promise<unknown>;
    remove: (id: string) => Promise<unknown>;
    interval: (id: string, minutes: number) => Promise<unknown>;
    rename: (id: string, name: string) => Promise<unknown>;
  };
}

const INTERVALS = [0, 360, 720, 1440] as const;

/** The detail card of one profile: title, actions, basics, update policy and removal. */
export function ProfileCard({ profile, status, active, busy, onAction, calls }: ProfileCardProps) {
  const t = useText();
  const copy = useCopyFeedback("profile-url-copy");
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState(profile.name);
  const cancelled = useRef(false);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    setEditing(false);
    setDraft(profile.name);
  }, [profile.id, profile.name]);
  useEffect(() => {
    if (editing) input.current?.focus();
  }, [editing]);

  const remote = profile.kind === "remote";
  const share = usageShare(profile.traffic);
  const traffic = profile.traffic;
  const overrides = profile.override_ids?.length ?? 0;

  const finishEdit = () => {
    setEditing(false);
    const name = draft.trim();
    if (cancelled.current || !name || name === profile.name) {
      setDraft(profile.name);
      return;
    }
    onAction("rename", profile.id, () => calls.rename(profile.id, name));
  };
  const onNameKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") {
      e.preventDefault();
      input.current?.blur();
    } else if (e.key === "Escape") {
      e.preventDefault();
      cancelled.current = true;
      setDraft(profile.name);
      input.current?.blur();
    }
  };

  const nextText = () => {
    if (!status || profile.update_interval_min === 0) return t("profiles.autoDisabled");
    if (status.next_update == null || status.next_update * 1000 <= Date.now()) return t("profiles.due");
    return formatDateTime(status.next_update);
  };

  return (
    <article className="vl-profile-card">
      <header className="vl-profile-card-head">
        <div className="vl-profile-title-wrap">
          <div className="vl-profile-title-row">
            {editing ? (
              <input
                ref={input}
                className="vl-input"
                value={draft}
                aria-label={t("profiles.rename")}
                onChange={(e) => setDraft(e.target.value)}
                onKeyDown={onNameKey}
                onBlur={finishEdit}
              />
            ) : (
              <h2>{profile.name}</h2>
            )}
            <IconAction
              icon="edit"
              label={t("profiles.rename")}
              disabled={busy}
              onClick={() => {
                cancelled.current = false;
                setDraft(profile.name);
                setEditing(true);
              }}
            />
            {active && <span className="vl-badge">{t("profiles.inUse")}</span>}
          </div>
          <p className="vl-profile-subtitle">
            {t(remote ? "profiles.remote" : "profiles.local")} ·{" "}
            {t("profiles.updatedAt", { time: formatAge(t, profile.last_updated) })}
            {overrides > 0 && ` · ${overrides} ${t("studio.overrides")}`}
          </p>
        </div>
        <div className="vl-profile-head-actions">
          {remote && (
            <Button disabled={busy} onClick={() => onAction("update", profile.id, () => calls.update(profile.id))}>
              {t("profiles.update")}
            </Button>
          )}
          {!active && (
            <Button
              variant="primary"
              disabled={busy}
              onClick={() => onAction("activate", profile.id, () => calls.activate(profile.id))}
            >
              {t("profiles.setActive")}
            </Button>
          )}
        </div>
      </header>

      {(profile.url || share !== null) && (
        <section className="vl-profile-section" aria-label={t("profiles.basicInfo")}>
          <h3>{t("profiles.basicInfo")}</h3>
          <div className="vl-profile-section-card">
            {profile.url && (
              <div className="vl-profile-kv-row">
                <span>{t("profiles.sourceUrl")}</span>
                <span className="vl-mono vl-selectable" title={profile.url}>
                  {profile.url}
                </span>
                <Button
                  size="small"
                  className="vl-profile-kv-copy"
                  onClick={() => void copy.copy("url", () => profile.url ?? "")}
                >
                  {copy.copied === "url" ? t("workflow.copied") : t("profiles.copyUrl")}
                </Button>
              </div>
            )}
            {share !== null && traffic && (
              <div className="vl-profile-quota-row">
                <div className="vl-profile-quota-top">
                  <span>{t("profiles.quota")}</span>
                  <b>{Math.round(share)}%</b>
                  <span>
                    {t("profiles.quotaUsage", {
                      used: formatAmount(traffic.upload + traffic.download),
                      total: formatAmount(traffic.total),
                    })}
                  </span>
                </div>
                <div className="vl-profile-quota-track-lg" aria-hidden="true">
                  <span style={{ width: `${share}%` }} />
                </div>
              </div>
            )}
          </div>
        </section>
      )}

      {remote && (
        <section className="vl-profile-section" aria-label={t("profiles.syncPolicy")}>
          <h3>{t("profiles.syncPolicy")}</h3>
          <div className="vl-profile-section-card">
            <div className="vl-profile-kv-row">
              <span>
                {t("profiles.autoUpdate")}
                <small className="vl-control-note">{t("profiles.autoUpdateHint")}</small>
              </span>
              <Select
                label={t("profiles.autoUpdate")}
                value={profile.update_interval_min}
                disabled={busy}
                options={INTERVALS.map((n) => ({
                  value: n,
                  label: n === 0 ? t("profiles.autoOff") : t("profiles.autoH", { n: n / 60 }),
                }))}
                onChange={(value) => {
                  const minutes = Number(value);
                  onAction("interval", profile.id, () => calls.interval(profile.id, minutes));
                }}
              />
            </div>
            <div className="vl-profile-kv-row">
              <span>{t("profiles.lastSuccess")}</span>
              <span>
                {formatDateTime(status?.last_success)} ·{" "}
                {status?.changes ? t("profiles.changeCounts", { ...status.changes }) : t("profiles.changesUnknown")}
                <br />
                {t(status?.retry ? "profiles.retryAt" : "profiles.nextUpdate")}: {nextText()}
              </span>
            </div>
            {status?.failure && (
              <div className="vl-workflow-callout" role="status">
                <b>{t("profiles.previousConfig")}</b>
                <span className="vl-selectable">{status.failure}</span>
                {status.failure_at ? <small>{formatDateTime(status.failure_at)}</small> : null}
              </div>
            )}
          </div>
        </section>
      )}

      <section className="vl-profile-section" aria-label={t("profiles.dangerZone")}>
        <h3>{t("profiles.dangerZone")}</h3>
        <div className="vl-profile-section-card">
          <div className="vl-profile-kv-row">
            <span>
              {t("profiles.remove")}
              <small className="vl-control-note">{t("profiles.removeHint")}</small>
            </span>
            <Button
              tone="danger"
              disabled={busy}
              onClick={() => onAction("remove", profile.id, () => calls.remove(profile.id))}
            >
              <Icon name="trash" size={14} /> {t("profiles.remove")}
            </Button>
          </div>
        </div>
      </section>
    </article>
  );
}

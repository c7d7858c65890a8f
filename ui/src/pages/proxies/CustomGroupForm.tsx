// The editor of one draft group: name, kind, members (a list or a filter), the automatic test's
// settings, and the live preview of what it resolves to.
import { useMemo, type FormEvent } from "react";
import { useText } from "../../i18n";
import type { CustomGroup as Group, CustomGroupsView, GroupResolution } from "../../ipc/types";
import { Select, TextInput } from "../../kit";
import { CustomGroupPreview } from "./CustomGroupPreview";

export function CustomGroupForm({
  view,
  draft,
  setDraft,
  preview,
  previewing,
  sourceName,
  onSubmit,
}: {
  view: CustomGroupsView | null;
  draft: Group;
  setDraft: (draft: Group) => void;
  preview: GroupResolution | null;
  previewing: boolean;
  sourceName: (profileId: string) => string | undefined;
  onSubmit: (event: FormEvent) => void;
}) {
  const t = useText();
  const activeDraft = draft.profile_id === view?.profile_id;
  const candidates = view?.candidates;
  const members = draft.members;
  const missingTag = activeDraft ? t("cg.missingTag") : null;
  // The candidates are a profile's nodes (17,000 of them, say): kept across the form's redraws, and
  // the members not among them found through a set.
  const memberOptions = useMemo(() => {
    const known = candidates ?? [];
    const listed = new Set(known);
    return [
      ...known.map((c) => ({ value: c, label: c })),
      ...members
        .filter((m) => !listed.has(m))
        .map((m) => ({ value: m, label: missingTag ? `${m} (${missingTag})` : m })),
    ];
  }, [candidates, members, missingTag]);
  return (
    <form id="vl-form-customgroups" className="vl-process-form vl-custom-form" onSubmit={onSubmit}>
      <p className="vl-control-note">
        {t("cg.source")}: {sourceName(draft.profile_id) ?? (activeDraft ? view?.profile_name : t("cg.inactive"))}
      </p>
      <label>
        {t("cg.name")}
        <TextInput
          autoFocus
          maxLength={80}
          value={draft.name}
          onChange={(e) => setDraft({ ...draft, name: e.target.value })}
        />
      </label>
      <div className="vl-custom-pair">
        <Select
          label={t("cg.kind")}
          value={draft.kind}
          options={[
            { value: "select", label: t("cg.manual") },
            { value: "url-test", label: t("cg.auto") },
          ]}
          onChange={(v) => setDraft({ ...draft, kind: v as Group["kind"] })}
        />
        <Select
          label={t("cg.membership")}
          value={draft.membership}
          options={[
            { value: "explicit", label: t("cg.explicit") },
            { value: "filter", label: t("cg.filter") },
          ]}
          onChange={(v) => setDraft({ ...draft, membership: v as Group["membership"] })}
        />
      </div>
      {draft.membership === "explicit" ? (
        <Select
          multiple
          label={t("cg.nodes")}
          value={draft.members}
          options={memberOptions}
          onChange={(values) => setDraft({ ...draft, members: values })}
        />
      ) : (
        <label>
          {t("cg.filter")}
          <TextInput
            maxLength={256}
            value={draft.filter}
            onChange={(e) => setDraft({ ...draft, filter: e.target.value })}
          />
        </label>
      )}
      {draft.kind === "url-test" && (
        <>
          <p className="vl-control-note">{t("cg.autoNote")}</p>
          <label>
            {t("cg.url")}
            <TextInput value={draft.url} onChange={(e) => setDraft({ ...draft, url: e.target.value })} />
          </label>
          <div className="vl-custom-pair">
            <label>
              {t("cg.interval")}
              <TextInput
                type="number"
                min={30}
                max={86400}
                value={draft.interval}
                onChange={(e) => setDraft({ ...draft, interval: Number(e.target.value) })}
              />
            </label>
            <label>
              {t("cg.tolerance")}
              <TextInput
                type="number"
                min={1}
                max={65535}
                value={draft.tolerance}
                onChange={(e) => setDraft({ ...draft, tolerance: Number(e.target.value) })}
              />
            </label>
          </div>
        </>
      )}
      <CustomGroupPreview
        draft={draft}
        preview={preview}
        previewing={previewing}
        onRemoveMissing={(missing) =>
          setDraft({ ...draft, members: draft.members.filter((m) => !missing.includes(m)) })
        }
      />
    </form>
  );
}

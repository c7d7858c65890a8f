// The live preview of a draft group: the members it resolves to, or why it does not resolve.
import { useText } from "../../i18n";
import type { CustomGroup as Group, GroupResolution } from "../../ipc/types";
import { Button } from "../../kit";

export function CustomGroupPreview({
  draft,
  preview,
  previewing,
  onRemoveMissing,
}: {
  draft: Group;
  preview: GroupResolution | null;
  previewing: boolean;
  /** Drops the named members, which the running configuration does not have, from the draft. */
  onRemoveMissing: (missing: readonly string[]) => void;
}) {
  const t = useText();
  return (
    <section className="vl-custom-preview" aria-busy={previewing}>
      <div className="vl-custom-preview-head">
        <strong>{t("cg.preview")}</strong>
        {!previewing && draft.membership === "explicit" && preview && preview.missing.length > 0 && (
          <Button size="small" onClick={() => onRemoveMissing(preview.missing)}>
            {t("cg.removeMissing")}
          </Button>
        )}
      </div>
      {previewing ? (
        <p>{t("workflow.loading")}</p>
      ) : preview?.error ? (
        <>
          <p className="vl-custom-warn">
            {preview.error}
            {preview.missing.length > 0 ? ` · ${preview.missing.join(", ")}` : ""}
          </p>
          {preview.members.length > 0 && (
            <p className="vl-selectable">
              {t("cg.activeMembers")}: {preview.members.join(" · ")}
            </p>
          )}
        </>
      ) : (
        <p className="vl-selectable">{preview && preview.members.length > 0 ? preview.members.join(" · ") : "—"}</p>
      )}
    </section>
  );
}

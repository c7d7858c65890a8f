import { useText } from "../../i18n";
import type { OverrideKind } from "../../ipc/types";
import { Button, Modal, Segments, TextInput } from "../../kit";
import type { Overrides } from "./useOverrides";

/** The dialog that creates an override from a name and a kind. */
export function OverrideCreateDialog({
  open,
  form,
  busy,
  onClose,
}: {
  open: boolean;
  form: Overrides["create"];
  busy: boolean;
  onClose: () => void;
}) {
  const t = useText();
  const { creating } = form;
  return (
    <Modal
      open={open}
      title={t("ov.create")}
      closeDisabled={creating}
      onCancel={onClose}
      width={420}
      footer={
        <div className="actions">
          <Button disabled={creating} onClick={onClose}>
            {t("ov.cancel")}
          </Button>
          <Button
            variant="primary"
            type="submit"
            form="vl-form-overridepanel"
            loading={creating}
            disabled={creating || busy || form.name.trim() === ""}
          >
            {t("ov.createAction")}
          </Button>
        </div>
      }
    >
      <form id="vl-form-overridepanel" className="vl-override-create-form" onSubmit={form.submit}>
        <label htmlFor="new-override-name">{t("ov.namePlaceholder")}</label>
        <TextInput
          id="new-override-name"
          autoFocus
          value={form.name}
          placeholder={t("ov.namePlaceholder")}
          disabled={creating}
          onChange={(e) => form.setName(e.target.value)}
        />
        <span className="vl-override-create-label">{t("ov.type")}</span>
        <Segments<OverrideKind>
          label={t("ov.type")}
          value={form.kind}
          disabled={creating}
          onChange={form.setKind}
          options={[
            { value: "script", label: t("ov.newScript") },
            { value: "merge", label: t("ov.newMerge") },
          ]}
        />
      </form>
    </Modal>
  );
}

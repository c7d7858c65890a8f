import type { FormEvent, ReactNode } from "react";
import { useText } from "../../../i18n";
import { Button, Modal } from "../../../kit";

export interface RuleEditorDialogProps {
  title: string;
  /** The form's id, which the footer's save button submits. */
  formId: string;
  formClassName: string;
  actionsClassName: string;
  /** A change runs: the dialog cannot be closed and its buttons wait. */
  running: boolean;
  /** The save runs: its button shows it. */
  saving: boolean;
  canSave: boolean;
  /** Whether a change runs now (known before the next render). */
  changing: { readonly current: boolean };
  onClose: () => void;
  onSubmit: (event: FormEvent) => void;
  /** Removes the edited entry; no remove button without it. */
  onRemove?: () => void;
  children: ReactNode;
}

/** The editor dialog the rule sections share: the form, and cancel, save and an optional remove. */
export function RuleEditorDialog(p: RuleEditorDialogProps) {
  const t = useText();
  return (
    <Modal
      open
      title={p.title}
      closeDisabled={p.running}
      onCancel={() => {
        if (!p.changing.current) p.onClose();
      }}
      footer={
        <div className={p.actionsClassName}>
          {p.onRemove && (
            <Button tone="danger" disabled={p.running} onClick={p.onRemove}>
              {t("pr.remove")}
            </Button>
          )}
          <Button disabled={p.running} onClick={p.onClose}>
            {t("pr.cancel")}
          </Button>
          <Button variant="primary" type="submit" form={p.formId} disabled={!p.canSave} loading={p.saving}>
            {t("pr.save")}
          </Button>
        </div>
      }
    >
      <form id={p.formId} className={p.formClassName} onSubmit={p.onSubmit}>
        {p.children}
      </form>
    </Modal>
  );
}

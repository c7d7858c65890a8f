// The details dialog of one connection: its fields with their copy buttons, the rule shortcuts,
// copy all and closing. A connection that closed while the dialog is open stays shown as closed.
import type { Lookup } from "../../i18n";
import type { ConnectionRow } from "../../ipc/client";
import { Button, Modal } from "../../kit";
import { requestNavigation } from "../../shell/navigation";
import type { CopyFeedbackHandle } from "../../utils/copy";
import { connectionDetailFields, connectionDetailJson } from "./model";

export function ConnectionDetail({
  t,
  detail,
  live,
  copy,
  onClose,
  onCloseConnection,
}: {
  t: Lookup;
  detail: ConnectionRow;
  /** Whether the connection is still open. */
  live: boolean;
  copy: CopyFeedbackHandle;
  onClose: () => void;
  onCloseConnection: (id: string) => void;
}) {
  return (
    <Modal
      open
      width={520}
      title={t("conn.details")}
      onCancel={onClose}
      footer={
        <div className="actions vl-conn-detail-actions">
          <Button
            size="small"
            onClick={() => requestNavigation({ page: "profiles", control: "vl-user-rule", source: detail.host })}
          >
            {t("ur.fromConnection")}
          </Button>
          {detail.process && (
            <Button
              size="small"
              onClick={() =>
                requestNavigation({ page: "profiles", control: "vl-process-rule", source: detail.process })
              }
            >
              {t("pr.fromConnection")}
            </Button>
          )}
          <Button size="small" onClick={() => void copy.copy("all", () => connectionDetailJson(detail))}>
            {copy.copied === "all" ? t("workflow.copied") : t("workflow.copyAll")}
          </Button>
          <Button
            size="small"
            tone="danger"
            onClick={() => onCloseConnection(detail.id)}
            disabled={!live || !detail.id}
          >
            {t("conn.close")}
          </Button>
        </div>
      }
    >
      {!live && <p className="vl-conn-closed">{t("conn.closedDetail")}</p>}
      <dl className="vl-conn-fields">
        {connectionDetailFields(detail).map((field) => (
          <div key={field.key} className="vl-conn-field">
            <dt>{t(field.labelKey)}</dt>
            <dd className="vl-selectable">{field.value || "—"}</dd>
            <Button
              size="small"
              disabled={!field.value}
              aria-label={`${t("workflow.copy")} ${t(field.labelKey)}`}
              onClick={() => void copy.copy(field.key, () => field.value)}
            >
              {copy.copied === field.key ? t("workflow.copied") : t("workflow.copy")}
            </Button>
          </div>
        ))}
      </dl>
      <p className="vl-control-note">{t("ur.priority")}</p>
    </Modal>
  );
}

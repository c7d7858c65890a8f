import { useEffect, useState, type FormEvent } from "react";
import { ipcClient } from "../../../ipc/client";
import { useText } from "../../../i18n";
import { Button, Icon, IconAction, Select, TextInput } from "../../../kit";
import { notices } from "../../../notices/publisher";
import { targetLabel } from "./model";
import { RuleEditorDialog } from "./RuleEditorDialog";
import { useRuleEditor } from "./useRuleEditor";

interface ProcessForm {
  id: string | null;
  process: string;
  target: string;
}

export interface ProcessRulesSectionProps {
  /** A process name that opens the dialog for a new rule. */
  preset?: string;
}

/** The process-rules section: the rules with their targets, the dialog that adds or edits one, removal. */
export function ProcessRulesSection({ preset }: ProcessRulesSectionProps) {
  const t = useText();
  const [form, setForm] = useState<ProcessForm | null>(null);
  const [processError, setProcessError] = useState(false);
  const {
    list: reply,
    readFailed,
    busy,
    read,
    mounted,
    changing,
    run,
  } = useRuleEditor({
    load: () => ipcClient.processRules(),
    readSource: "process-rules-read",
    follow: ["profileSwitched", "profileUpdated"],
  });

  useEffect(() => {
    if (preset) {
      setForm({ id: null, process: preset, target: "DIRECT" });
      setProcessError(false);
    }
  }, [preset]);

  const targets = reply?.targets ?? ["DIRECT", "REJECT"];
  const running = busy !== null;
  const canSave =
    !running && form !== null && form.process.trim() !== "" && (reply?.targets ?? []).includes(form.target);

  async function submit(event: FormEvent) {
    event.preventDefault();
    if (!form || changing.current) return;
    const process = form.process.trim();
    if (!process) {
      setProcessError(true);
      return;
    }
    setProcessError(false);
    await run("save", async () => {
      const source = form.id ? `process-rule-${form.id}` : "process-rule-new";
      const result = await notices.run(
        source,
        t("studio.processRules"),
        () => ipcClient.setProcessRule(form.id ?? "", process, form.target),
        t("pr.saved"),
      );
      if (result.ok && mounted.current) {
        setForm(null);
        await read();
      }
    });
  }

  const remove = (id: string) =>
    run(id, async () => {
      const result = await notices.run(
        `process-rule-remove-${id}`,
        t("studio.processRules"),
        () => ipcClient.removeProcessRule(id),
        t("pr.removed"),
      );
      if (result.ok && mounted.current) await read();
    });

  let body;
  if (readFailed)
    body = (
      <div className="vl-process-empty">
        <p>{t("home.statePendingHint")}</p>
        <Button onClick={() => void read()}>{t("home.retryState")}</Button>
      </div>
    );
  else if (!reply) body = <p role="status">{t("workflow.loading")}</p>;
  else if (reply.rules.length === 0)
    body = (
      <div className="vl-process-empty">
        <Icon name="sliders" size={26} />
        <strong>{t("pr.emptyTitle")}</strong>
        <p>{t("pr.empty")}</p>
      </div>
    );
  else
    body = (
      <div className="vl-card vl-process-table" role="table" aria-label={t("pr.list")}>
        <div className="vl-th vl-table-row vl-process-columns" role="row">
          <span role="columnheader">{t("pr.processLabel")}</span>
          <span role="columnheader">{t("pr.targetLabel")}</span>
          <span role="columnheader">{t("pr.actions")}</span>
        </div>
        {reply.rules.map((rule) => (
          <div key={rule.id} className="vl-table-row vl-process-row vl-process-columns" role="row" data-id={rule.id}>
            <span role="cell" title={rule.process}>
              {rule.process}
            </span>
            <span role="cell" title={rule.target}>
              {targetLabel(rule.target, t)}
              {!reply.targets.includes(rule.target) && <small> {t("pr.unavailable")}</small>}
            </span>
            <span role="cell" className="vl-process-actions">
              <IconAction
                icon="edit"
                label={t("pr.edit")}
                disabled={running}
                onClick={() => {
                  setForm({ id: rule.id, process: rule.process, target: rule.target });
                  setProcessError(false);
                }}
              />
              <Button
                size="small"
                tone="danger"
                disabled={running}
                loading={busy === rule.id}
                onClick={() => void remove(rule.id)}
              >
                {t("pr.remove")}
              </Button>
            </span>
          </div>
        ))}
      </div>
    );

  return (
    <section className="vl-process-rules" aria-label={t("studio.processRules")}>
      <div className="vl-process-toolbar">
        <span className="vl-process-count">
          {t("pr.list")} {reply ? reply.rules.length : "—"}
        </span>
        <Button
          variant="primary"
          disabled={!reply || running || readFailed}
          onClick={() => {
            setForm({ id: null, process: "", target: "DIRECT" });
            setProcessError(false);
          }}
        >
          ＋ {t("pr.add")}
        </Button>
      </div>
      {body}
      <p className="vl-process-footnote">{t("pr.footnote")}</p>
      {form && (
        <RuleEditorDialog
          title={form.id ? t("pr.editTitle") : t("pr.add")}
          formId="vl-form-processrules"
          formClassName="vl-process-form"
          actionsClassName="vl-process-form-actions"
          running={running}
          saving={busy === "save"}
          canSave={canSave}
          changing={changing}
          onClose={() => setForm(null)}
          onSubmit={(e) => void submit(e)}
        >
          <label>
            {t("pr.processLabel")}
            <TextInput
              autoFocus
              maxLength={128}
              disabled={running}
              placeholder={t("pr.processPlaceholder")}
              aria-invalid={processError}
              aria-describedby={processError ? "process-rule-error" : undefined}
              value={form.process}
              onChange={(e) => {
                setProcessError(false);
                setForm({ ...form, process: e.target.value });
              }}
            />
          </label>
          {processError && (
            <p id="process-rule-error" role="alert">
              {t("pr.processRequired")}
            </p>
          )}
          <label>
            {t("pr.targetLabel")}
            <Select
              label={t("pr.targetLabel")}
              disabled={running}
              value={form.target}
              options={targets.map((target) => ({ value: target, label: targetLabel(target, t) }))}
              onChange={(v) => setForm({ ...form, target: v })}
            />
          </label>
          <p className="vl-control-note">{t("pr.editorHint")}</p>
        </RuleEditorDialog>
      )}
    </section>
  );
}

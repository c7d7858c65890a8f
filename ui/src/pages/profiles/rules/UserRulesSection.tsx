import { useEffect, useRef, useState, type FormEvent } from "react";
import { ipcClient } from "../../../ipc/client";
import { useText } from "../../../i18n";
import { Button, IconAction, Select, TextInput } from "../../../kit";
import { notices } from "../../../notices/publisher";
import { randomId, ruleFromHost, type UserRule, type UserRuleKind } from "./model";
import { RuleEditorDialog } from "./RuleEditorDialog";
import { useRuleEditor } from "./useRuleEditor";

const KINDS: readonly UserRuleKind[] = ["DOMAIN", "DOMAIN_SUFFIX", "IP_CIDR"];
const shownKind = (kind: string) => kind.replaceAll("_", "-");

export interface UserRulesSectionProps {
  /** A connection's host that starts a new rule. */
  preset?: string;
}

/** The user-rules section: the ordered rules with their hints, moving, switching and the editor. */
export function UserRulesSection({ preset }: UserRulesSectionProps) {
  const t = useText();
  const [editor, setEditor] = useState<UserRule | null>(null);
  const snapshot = useRef<UserRule[] | null>(null);
  const {
    list: reply,
    readFailed,
    busy,
    read,
    mounted,
    changing,
    run,
  } = useRuleEditor({
    load: () => ipcClient.userRules(),
    readSource: "user-rules-read",
    follow: ["profileSwitched", "profileUpdated", "engineChanged"],
    onRead: (answer) => {
      snapshot.current = answer.rules;
    },
  });
  const saving = busy !== null;

  useEffect(() => {
    if (preset) setEditor(ruleFromHost(preset, randomId()));
  }, [preset]);

  async function save(rules: UserRule[], expected?: UserRule[]) {
    const base = expected ?? reply?.rules;
    if (!reply || !base || changing.current || readFailed) return;
    await run("save", async () => {
      try {
        const result = await notices.run("user-rules-save", t("ur.title"), () => ipcClient.setUserRules(base, rules));
        if (result.ok && mounted.current) setEditor(null);
      } finally {
        void read();
      }
    });
  }

  function openEditor(rule: UserRule) {
    snapshot.current = reply?.rules ?? null;
    setEditor({ ...rule });
  }

  function submit(event: FormEvent) {
    event.preventDefault();
    if (!editor || !canSave) return;
    const base = snapshot.current ?? reply?.rules ?? [];
    const at = base.findIndex((r) => r.id === editor.id);
    const next = at >= 0 ? base.map((r) => (r.id === editor.id ? editor : r)) : [...base, editor];
    void save(next, base);
  }

  const rules = reply?.rules ?? [];
  const targets = reply?.targets ?? [];
  const overlapping = new Set((reply?.overlaps ?? []).map(([i]) => i));
  const canSave =
    !saving &&
    reply !== null &&
    !readFailed &&
    editor !== null &&
    editor.value.trim() !== "" &&
    targets.includes(editor.target);
  const inList = editor !== null && rules.some((r) => r.id === editor.id);

  function move(index: number, by: number) {
    const next = [...rules];
    const [rule] = next.splice(index, 1);
    next.splice(index + by, 0, rule!);
    void save(next);
  }

  let body;
  if (readFailed) body = <Button onClick={() => void read()}>{t("home.retryState")}</Button>;
  else if (!reply) body = <p role="status">{t("workflow.loading")}</p>;
  else if (rules.length === 0) body = <p className="vl-process-empty">{t("ur.empty")}</p>;
  else
    body = (
      <div className="vl-card vl-process-table" role="table" aria-label={t("ur.title")}>
        <div className="vl-th vl-table-row vl-user-row" role="row">
          <span role="columnheader">{t("ur.match")}</span>
          <span role="columnheader">{t("pr.targetLabel")}</span>
          <span role="columnheader">{t("pr.actions")}</span>
        </div>
        {rules.map((rule, index) => (
          <div key={rule.id} className="vl-table-row vl-process-row vl-user-row" role="row" data-id={rule.id}>
            <span role="cell" className="vl-process-identity">
              <small>
                {index + 1} · {shownKind(rule.kind)}
              </small>
              <span className="vl-user-value">{rule.value}</span>
              {overlapping.has(index) && <small>{t("ur.overlap")}</small>}
            </span>
            <span role="cell" className="vl-process-route">
              {rule.target}
              {!targets.includes(rule.target) && <small> {t("pr.unavailable")}</small>}
            </span>
            <span role="cell" className="vl-process-actions">
              <IconAction
                icon="arrow-up"
                label={t("ur.up")}
                disabled={saving || index === 0}
                onClick={() => move(index, -1)}
              />
              <IconAction
                icon="arrow-down"
                label={t("ur.down")}
                disabled={saving || index === rules.length - 1}
                onClick={() => move(index, 1)}
              />
              <Button
                size="small"
                aria-pressed={rule.enabled}
                disabled={saving}
                onClick={() => void save(rules.map((r) => (r.id === rule.id ? { ...r, enabled: !r.enabled } : r)))}
              >
                {rule.enabled ? t("ur.on") : t("ur.off")}
              </Button>
              <IconAction icon="edit" label={t("pr.edit")} disabled={saving} onClick={() => openEditor(rule)} />
            </span>
          </div>
        ))}
      </div>
    );

  return (
    <section className="vl-process-rules" aria-label={t("ur.title")}>
      <div className="vl-process-toolbar">
        <span className="vl-process-count">
          {t("ur.title")} {reply ? rules.length : "—"}
        </span>
        <Button
          variant="primary"
          disabled={!reply || saving || readFailed}
          onClick={() => openEditor({ id: randomId(), kind: "DOMAIN", value: "", target: "DIRECT", enabled: true })}
        >
          {t("pr.add")}
        </Button>
      </div>
      <p className="vl-process-footnote">{t("ur.priority")}</p>
      {body}
      <p className="vl-process-footnote">{t("ur.explain")}</p>
      {editor && (
        <RuleEditorDialog
          title={t("ur.title")}
          formId="vl-form-userrules"
          formClassName="vl-process-form"
          actionsClassName="vl-process-form-actions"
          running={saving}
          saving={saving}
          canSave={canSave}
          changing={changing}
          onClose={() => setEditor(null)}
          onSubmit={submit}
          onRemove={
            inList
              ? () => {
                  const base = snapshot.current ?? rules;
                  void save(
                    base.filter((r) => r.id !== editor.id),
                    base,
                  );
                }
              : undefined
          }
        >
          <label>
            {t("ur.match")}
            <Select
              label={t("ur.match")}
              disabled={saving}
              value={editor.kind}
              options={KINDS.map((k) => ({ value: k, label: shownKind(k) }))}
              onChange={(v) => setEditor({ ...editor, kind: v as UserRuleKind })}
            />
            <TextInput
              autoFocus
              maxLength={253}
              disabled={saving}
              placeholder="example.com / 192.0.2.0/24 / 2001:db8::/64"
              value={editor.value}
              onChange={(e) => setEditor({ ...editor, value: e.target.value })}
            />
          </label>
          <label>
            {t("pr.targetLabel")}
            <Select
              label={t("pr.targetLabel")}
              disabled={saving}
              value={editor.target}
              options={targets.map((target) => ({ value: target, label: target }))}
              onChange={(v) => setEditor({ ...editor, target: v })}
            />
          </label>
          <p className="vl-control-note">{t("ur.editor")}</p>
        </RuleEditorDialog>
      )}
    </section>
  );
}

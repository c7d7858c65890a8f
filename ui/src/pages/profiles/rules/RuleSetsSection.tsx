import { useMemo, useState, type FormEvent } from "react";
import { ipcClient } from "../../../ipc/client";
import { useText } from "../../../i18n";
import { Button, Popover, Select, Switch, TextInput } from "../../../kit";
import { notices } from "../../../notices/publisher";
import { intervalChoices, newRuleSetForm, targetLabel, urlHost, type RuleSetForm } from "./model";
import { RuleEditorDialog } from "./RuleEditorDialog";
import { useRuleEditor } from "./useRuleEditor";

const BEHAVIORS = ["domain", "ipcidr", "classical"] as const;

function cachedAt(seconds: number): string {
  return new Date(seconds * 1000).toLocaleString(undefined, {
    month: "numeric",
    day: "numeric",
    hour: "2-digit",
    minute: "2-digit",
  });
}

/** The rule-sets section of the routing-rules frame: the table of sets and the dialog that adds or edits one. */
export function RuleSetsSection() {
  const t = useText();
  const [form, setForm] = useState<RuleSetForm | null>(null);
  const {
    list,
    readFailed: loadFailed,
    busy,
    read,
    mounted,
    changing,
    run,
  } = useRuleEditor({
    load: () => ipcClient.ruleSets(),
    readSource: "rulesets-read",
    follow: ["ruleSetsUpdated", "profileSwitched", "profileUpdated"],
  });

  const operate = (key: string, call: () => Promise<unknown>, closeDialog = false) =>
    run(key, async () => {
      const result = await notices.run(`ruleset-${key}`, t("rs.title"), call, undefined, { feedback: "error-only" });
      if (mounted.current) {
        if (result.ok && closeDialog) setForm(null);
        await read();
      }
    });

  const targets = useMemo(() => list?.targets ?? [], [list]);
  // Every group and node of the configuration: kept across the dialog's redraws (one per key typed).
  const targetOptions = useMemo(
    () => targets.map((target) => ({ value: target, label: targetLabel(target, t) })),
    [targets, t],
  );
  const running = busy !== null;
  const canSave =
    !running && form !== null && form.name.trim() !== "" && form.url.trim() !== "" && targets.includes(form.target);

  function submit(event: FormEvent) {
    event.preventDefault();
    if (!form || !canSave) return;
    const draft = form;
    void operate("save", () => ipcClient.saveRuleSet(draft), true);
  }

  let body;
  if (loadFailed) {
    body = (
      <div className="vl-rulesets-empty">
        <p>{t("rs.loadFailed")}</p>
        <Button onClick={() => void read()}>{t("home.retryState")}</Button>
      </div>
    );
  } else if (!list) {
    body = <p role="status">{t("workflow.loading")}</p>;
  } else if (list.sets.length === 0) {
    body = (
      <div className="vl-rulesets-empty">
        <strong>{t("rs.emptyTitle")}</strong>
        <p>{t("rs.emptyHint")}</p>
      </div>
    );
  } else {
    body = (
      <div className="vl-card vl-rulesets-table" role="table" aria-label={t("rs.title")}>
        <div className="vl-th vl-rulesets-columns" role="row">
          <span role="columnheader">{t("rs.name")}</span>
          <span role="columnheader">{t("pr.targetLabel")}</span>
          <span role="columnheader">{t("rs.cache")}</span>
          <span role="columnheader">{t("pr.actions")}</span>
        </div>
        {list.sets.map((set, index) => (
          <div key={set.id} className="vl-rulesets-columns vl-rulesets-row" role="row" data-id={set.id}>
            <span role="cell" className="vl-rulesets-cell">
              <strong title={set.name}>{set.name}</strong>
              <small>
                {urlHost(set.url)} · {set.behavior}
              </small>
            </span>
            <span role="cell" className="vl-rulesets-cell">
              <span title={set.target}>{targetLabel(set.target, t)}</span>
              {!list.targets.includes(set.target) && <small className="vl-custom-warn">{t("rs.unavailable")}</small>}
            </span>
            <span role="cell" className="vl-rulesets-cell">
              <span>{t("rs.count", { n: set.count })}</span>
              <small>{set.last_error ? t("rs.cachedFailure") : cachedAt(set.updated_at)}</small>
            </span>
            <span role="cell" className="vl-rulesets-actions">
              <Switch
                checked={set.enabled}
                disabled={running}
                aria-label={`${t("rs.enabled")} ${set.name}`}
                onChange={(on) =>
                  void operate(`${on ? "enable" : "disable"}-${set.id}`, () =>
                    ipcClient.changeRuleSet(set.id, on ? "enable" : "disable"),
                  )
                }
              />
              <Popover
                label={t("pr.actions")}
                className="vl-rulesets-menu"
                trigger={
                  <Button size="small" disabled={running}>
                    {t("pr.actions")}
                  </Button>
                }
              >
                {(close) => (
                  <div className="vl-menu" role="menu">
                    <button
                      role="menuitem"
                      onClick={() => {
                        close();
                        setForm({
                          id: set.id,
                          name: set.name,
                          url: set.url,
                          behavior: set.behavior,
                          target: set.target,
                          interval_secs: set.interval_secs,
                        });
                      }}
                    >
                      {t("pr.edit")}
                    </button>
                    <button
                      role="menuitem"
                      onClick={() => {
                        close();
                        void operate(`update-${set.id}`, () => ipcClient.updateRuleSet(set.id));
                      }}
                    >
                      {t("rs.update")}
                    </button>
                    <button
                      role="menuitem"
                      disabled={index === 0}
                      onClick={() => {
                        close();
                        void operate(`up-${set.id}`, () => ipcClient.changeRuleSet(set.id, "up"));
                      }}
                    >
                      {t("rs.up")}
                    </button>
                    <button
                      role="menuitem"
                      disabled={index === list.sets.length - 1}
                      onClick={() => {
                        close();
                        void operate(`down-${set.id}`, () => ipcClient.changeRuleSet(set.id, "down"));
                      }}
                    >
                      {t("rs.down")}
                    </button>
                    <button
                      role="menuitem"
                      className="vl-danger"
                      onClick={() => {
                        close();
                        void operate(`remove-${set.id}`, () => ipcClient.changeRuleSet(set.id, "remove"));
                      }}
                    >
                      {t("pr.remove")}
                    </button>
                  </div>
                )}
              </Popover>
            </span>
          </div>
        ))}
      </div>
    );
  }

  return (
    <section className="vl-rulesets" aria-label={t("rs.title")}>
      <div className="vl-rulesets-toolbar">
        <span>
          {t("rs.title")} {list ? list.sets.length : "—"}
        </span>
        <Button
          variant="primary"
          disabled={!list || loadFailed || running}
          onClick={() => list && setForm(newRuleSetForm(list.targets))}
        >
          {t("rs.add")}
        </Button>
      </div>
      {body}
      <p className="vl-control-note">{t("rs.priority")}</p>
      {form && (
        <RuleEditorDialog
          title={form.id ? t("rs.edit") : t("rs.add")}
          formId="vl-form-rulesets"
          formClassName="vl-rulesets-form"
          actionsClassName="vl-rulesets-form-actions"
          running={running}
          saving={busy === "save"}
          canSave={canSave}
          changing={changing}
          onClose={() => setForm(null)}
          onSubmit={submit}
        >
          <label>
            {t("rs.name")}
            <TextInput
              autoFocus
              maxLength={80}
              disabled={running}
              value={form.name}
              onChange={(e) => setForm({ ...form, name: e.target.value })}
            />
          </label>
          <label>
            {t("rs.url")}
            <TextInput
              type="url"
              placeholder="https://…/rules.yaml"
              disabled={running}
              value={form.url}
              onChange={(e) => setForm({ ...form, url: e.target.value })}
            />
          </label>
          <div className="vl-rulesets-form-pair">
            <Select
              label={t("rs.behavior")}
              disabled={running}
              value={form.behavior}
              options={BEHAVIORS.map((b) => ({ value: b, label: b }))}
              onChange={(v) => setForm({ ...form, behavior: v as RuleSetForm["behavior"] })}
            />
            <Select
              label={t("rs.interval")}
              disabled={running}
              value={String(form.interval_secs)}
              options={intervalChoices(form.interval_secs).map((s) => ({
                value: String(s),
                label: t("rs.hours", { n: s / 3600 }),
              }))}
              onChange={(v) => setForm({ ...form, interval_secs: Number(v) })}
            />
          </div>
          <Select
            label={t("pr.targetLabel")}
            disabled={running}
            value={form.target}
            options={targetOptions}
            onChange={(v) => setForm({ ...form, target: v })}
          />
          {/^\s*http:/i.test(form.url) && (
            <p className="vl-control-note vl-custom-warn" role="note">
              {t("rs.plainHttp")}
            </p>
          )}
          <p className="vl-control-note">{t("rs.formHint")}</p>
        </RuleEditorDialog>
      )}
    </section>
  );
}

// The DNS probe panel: one domain resolved by the system and by the engine side by side, with the
// verdict, the context the answers belong to and a warning once that context moved on. The last
// five results live in memory only.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { currentLanguage, useText } from "../../i18n";
import { ipcClient } from "../../ipc/client";
import { errorText, publishNotice, resolveNotices } from "../../ipc/notices";
import { Button } from "../../kit";
import { useCopyFeedback } from "../../utils/copy";
import { useLatestRead } from "../../utils/latestRead";
import { dnsReport, pathState, pathTone, verdictOf, verdictTone, type DnsPathProbe, type DnsProbe } from "./model";

const HISTORY = 5;

interface Entry {
  probe: DnsProbe;
  revision: number;
}

function localTime(ms: number): string {
  const lang = currentLanguage();
  return new Date(ms).toLocaleString(lang === "en" || lang.startsWith("en-") ? "en-US" : "zh-CN");
}

export function DnsProbePanel({ revision }: { revision: { readonly current: number } }) {
  const t = useText();
  const [open, setOpen] = useState(false);
  const [domain, setDomain] = useState("");
  const [type, setType] = useState("A");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [history, setHistory] = useState<Entry[]>([]);
  const [selected, setSelected] = useState(0);
  const inFlight = useRef(false);
  const copy = useCopyFeedback("diagnostics-dns-copy");

  // Leaving drops the pending check (the read hook below), so a panel shown again starts free.
  useEffect(
    () => () => {
      inFlight.current = false;
    },
    [],
  );

  // A check answers only while it is the panel's newest; an answer for a context that moved on meanwhile is dropped.
  const check = useLatestRead(
    (probe: { name: string; type: string; startRevision: number }) => ipcClient.diagnoseDns(probe.name, probe.type),
    (probe, { startRevision }) => {
      inFlight.current = false;
      setBusy(false);
      if (revision.current !== startRevision) return;
      setHistory((h) => [{ probe, revision: startRevision }, ...h].slice(0, HISTORY));
      setSelected(0);
      copy.clear();
      void resolveNotices("diagnostics-dns");
    },
    (e, { startRevision }) => {
      inFlight.current = false;
      setBusy(false);
      if (revision.current !== startRevision) return;
      const text = errorText(e);
      setError(text);
      void publishNotice({
        kind: "error",
        title: t("dnsprobe.failed"),
        details: text,
        source: "diagnostics-dns",
        operationId: "diagnostics-dns",
      });
    },
  );

  const submit = (event?: FormEvent) => {
    event?.preventDefault();
    const name = domain.trim();
    if (inFlight.current || name === "") return;
    inFlight.current = true;
    setBusy(true);
    setError(null);
    void check.read({ name, type, startRevision: revision.current });
  };

  const cancel = () => {
    check.drop();
    inFlight.current = false;
    setBusy(false);
  };

  const clear = () => {
    cancel();
    setHistory([]);
    setSelected(0);
    copy.clear();
  };

  const entry = history[selected] ?? null;
  const probe = entry?.probe ?? null;
  const stale = entry !== null && entry.revision !== revision.current;
  const verdictLabel = (v: string) => t(`dnsprobe.verdict.${verdictOf(v)}`);

  const pathRow = (key: "system" | "kernel", p: DnsPathProbe) => (
    <div className="vl-dnsprobe-path-row" key={key}>
      <div className="vl-dnsprobe-path-head">
        <span className="vl-dnsprobe-path-name">{t(`dnsprobe.path.${key}`)}</span>
        <span className="vl-dnsprobe-pill" data-state={pathTone(p.state)}>
          {t(`dnsprobe.state.${pathState(p.state)}`)}
        </span>
        <span className="vl-dnsprobe-ms">{t("dnsprobe.ms", { n: p.ms })}</span>
        <span className="vl-dnsprobe-answers">
          {p.answers.length > 0 ? (
            <span className="vl-mono vl-selectable">{p.answers.join(", ")}</span>
          ) : (
            <span className="vl-fault-na">—</span>
          )}
        </span>
        {p.ttl !== null && <span className="vl-dnsprobe-ttl">{t("dnsprobe.ttl", { n: p.ttl })}</span>}
      </div>
      {p.note && <p className="vl-dnsprobe-note">{p.note}</p>}
    </div>
  );

  return (
    <section className={`vl-dnsprobe-check vl-card${open ? " open" : ""}`} aria-label={t("dnsprobe.title")}>
      <button
        type="button"
        className="vl-dnsprobe-check-toggle"
        aria-expanded={open}
        aria-controls="vl-dnsprobe-check-body"
        onClick={() => setOpen((o) => !o)}
      >
        <span className="vl-fault-chev" aria-hidden="true">
          ›
        </span>
        <span className="vl-diag-disclosure-text">
          <span className="vl-diag-disclosure-title">{t("dnsprobe.title")}</span>
          <span className="vl-dnsprobe-check-sum">
            {probe ? `${probe.domain} ${probe.record_type} · ${localTime(probe.at_ms)}` : t("dnsprobe.hint")}
          </span>
        </span>
        {probe && (
          <span className="vl-dnsprobe-tone" data-state={verdictTone(probe.verdict)}>
            {verdictLabel(probe.verdict)}
          </span>
        )}
      </button>
      <div className="vl-dnsprobe-check-body" id="vl-dnsprobe-check-body" hidden={!open}>
        <form className="vl-dnsprobe-form" onSubmit={submit}>
          <label className="vl-dnsprobe-field">
            <span>{t("dnsprobe.domain")}</span>
            <input
              id="vl-dnsprobe-domain"
              value={domain}
              placeholder={t("dnsprobe.domainPlaceholder")}
              spellCheck={false}
              autoComplete="off"
              autoCapitalize="off"
              disabled={busy}
              onChange={(e) => setDomain(e.target.value)}
            />
          </label>
          <label className="vl-dnsprobe-type">
            <span>{t("dnsprobe.type")}</span>
            <select id="vl-dnsprobe-type" value={type} disabled={busy} onChange={(e) => setType(e.target.value)}>
              <option value="A">A</option>
              <option value="AAAA">AAAA</option>
            </select>
          </label>
          <Button type="submit" variant="primary" loading={busy} disabled={domain.trim() === ""} id="vl-dnsprobe-run">
            {busy ? t("dnsprobe.running") : t("dnsprobe.run")}
          </Button>
          {busy && (
            <Button type="button" onClick={cancel}>
              {t("pr.cancel")}
            </Button>
          )}
        </form>
        {error && (
          <p className="vl-dnsprobe-error" role="alert">
            {error}
          </p>
        )}
        <p className="vl-dnsprobe-hint">{t("dnsprobe.privacy")}</p>
        {probe && (
          <div className="vl-dnsprobe-result" aria-live="polite">
            <strong className="vl-dnsprobe-verdict" data-state={verdictTone(probe.verdict)}>
              {verdictLabel(probe.verdict)}
            </strong>
            <p className="vl-dnsprobe-verdict-hint">{t(`dnsprobe.verdictHint.${verdictOf(probe.verdict)}`)}</p>
            <div className="vl-dnsprobe-paths">
              {pathRow("system", probe.system)}
              {pathRow("kernel", probe.kernel)}
            </div>
            <p className="vl-dnsprobe-context">
              {t("dnsprobe.context", {
                engine: probe.engine,
                version: probe.core_version || t("dnsprobe.versionUnknown"),
                pid: probe.core_pid ?? t("dnsprobe.pidUnknown"),
                mode: t(probe.dns_mode === "custom" ? "dnsprobe.mode.custom" : "dnsprobe.mode.inherit"),
                time: localTime(probe.at_ms),
              })}
            </p>
            <p className="vl-dnsprobe-context">
              {t("dnsprobe.profile")}: {probe.profile_id ?? "—"} · {probe.config_revision ?? "—"}
            </p>
            {probe.hosts_override && <p className="vl-dnsprobe-warn">{t("dnsprobe.hosts")}</p>}
            {stale && <p className="vl-dnsprobe-warn">{t("dnsprobe.stale")}</p>}
            <div className="vl-dnsprobe-unknown">
              <span className="vl-dnsprobe-unknown-label">{t("dnsprobe.unknown")}</span>
              {probe.unknown_fields.map((f) => (
                <span key={f} className="vl-dnsprobe-unknown-chip">
                  {t(`dnsprobe.unknown.${f}`)}
                </span>
              ))}
              <span className="vl-dnsprobe-unknown-hint">{t("dnsprobe.unknownHint")}</span>
            </div>
            <div className="vl-dnsprobe-actions">
              <Button onClick={() => void copy.copy(`${probe.domain}${probe.at_ms}`, () => dnsReport(probe))}>
                {copy.copied === `${probe.domain}${probe.at_ms}` ? t("dnsprobe.copied") : t("dnsprobe.copy")}
              </Button>
              <Button size="small" onClick={clear}>
                {t("dnsprobe.clear")}
              </Button>
            </div>
          </div>
        )}
        {history.length > 1 && (
          <ul className="vl-dnsprobe-history" aria-label={t("dnsprobe.history")}>
            {history.map((h, i) => (
              <li key={`${h.probe.at_ms}-${h.probe.domain}`}>
                <button
                  type="button"
                  className={`vl-dnsprobe-history-item${i === selected ? " current" : ""}`}
                  aria-current={i === selected ? "true" : undefined}
                  onClick={() => setSelected(i)}
                >
                  <span>{localTime(h.probe.at_ms)}</span>
                  <span className="vl-mono">{h.probe.domain}</span>
                  <span className="vl-dnsprobe-history-verdict" data-state={verdictTone(h.probe.verdict)}>
                    {verdictLabel(h.probe.verdict)}
                  </span>
                </button>
              </li>
            ))}
          </ul>
        )}
      </div>
    </section>
  );
}

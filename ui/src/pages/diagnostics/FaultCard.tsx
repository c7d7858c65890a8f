// The system-proxy fault records among the investigation tools: the latest record's probe layers,
// its recovery, and the record before it.
import { useState } from "react";
import { currentLanguage, useText } from "../../i18n";
import {
  observedEndpoints,
  outcomeClass,
  outcomeScreenText,
  probeLayers,
  recordState,
  type FaultEvidence,
  type FaultRecords,
  type ProbeEvidence,
} from "./model";

function localTime(ms: number): string {
  const lang = currentLanguage();
  return new Date(ms).toLocaleString(lang === "en" || lang.startsWith("en-") ? "en-US" : "zh-CN");
}

function Pill({ ok, text }: { ok: boolean; text: string }) {
  return (
    <span className="vl-fault-pill" data-tone={ok ? "ok" : "bad"}>
      {text}
    </span>
  );
}

function EvidenceCells({ evidence }: { evidence: ProbeEvidence }) {
  const t = useText();
  return (
    <>
      <Pill ok={outcomeClass(evidence.primary) === "ok"} text={outcomeScreenText(t, evidence.primary)} />
      {evidence.review ? (
        <Pill ok={outcomeClass(evidence.review) === "ok"} text={outcomeScreenText(t, evidence.review)} />
      ) : (
        <span className="vl-fault-na">—</span>
      )}
    </>
  );
}

function FaultGrid({ record }: { record: FaultEvidence }) {
  const t = useText();
  const observed = observedEndpoints(record.sysproxyObserved);
  return (
    <div className="vl-fault-grid-wrap">
      <div className="vl-fault-grid" role="table">
        <span role="columnheader">{t("fault.layerHeader")}</span>
        <span role="columnheader">{t("fault.primary")}</span>
        <span role="columnheader">{t("fault.review")}</span>
        <span>{t("fault.mixedPort")}</span>
        <Pill ok={record.mixedPortOk} text={t(record.mixedPortOk ? "fault.class.ok" : "fault.class.connect")} />
        <span className="vl-fault-na">—</span>
        <span>{t("fault.controller")}</span>
        <Pill ok={outcomeClass(record.controller) === "ok"} text={outcomeScreenText(t, record.controller)} />
        <span className="vl-fault-na">—</span>
        <span>{t("fault.directCn")}</span>
        <EvidenceCells evidence={record.directCn} />
        <span>{t("fault.directGlobal")}</span>
        <EvidenceCells evidence={record.directGlobal} />
        <span>{t("fault.proxyHttps")}</span>
        <EvidenceCells evidence={record.proxyHttps} />
      </div>
      {record.recovery && (
        <p className="vl-diag-meta">
          {t("fault.recoveryProbe")}：{t("fault.primary")} {outcomeScreenText(t, record.recovery.proxyHttps.primary)}
          {record.recovery.proxyHttps.review &&
            ` · ${t("fault.review")} ${outcomeScreenText(t, record.recovery.proxyHttps.review)}`}
          {` · ${localTime(record.recovery.atMs)}`}
        </p>
      )}
      {record.legacy && (
        <p className="vl-diag-meta">
          {record.resolvedAtMs !== null &&
            !record.recovery &&
            `${t("fault.resolvedAt")}：${localTime(record.resolvedAtMs)} · `}
          {t("fault.legacyNote")}
        </p>
      )}
      <p className="vl-diag-meta">{t("fault.pathUnverified")}</p>
      {observed.kind === "same" && (
        <p className="vl-fault-observed">
          {t("fault.observed")}：{t("fault.observedAll", { n: observed.total })}
          {observed.chips.map((c) => (
            <span key={c.name} className="vl-fault-chip">
              {c.name}
              {c.count > 1 ? ` ×${c.count}` : ""} → {observed.endpoint}
            </span>
          ))}
        </p>
      )}
      {observed.kind === "list" && (
        <p className="vl-fault-observed">
          {t("fault.observed")}：{observed.text}
        </p>
      )}
    </div>
  );
}

export function FaultCard({ records }: { records: FaultRecords }) {
  const t = useText();
  const [open, setOpen] = useState(false);
  const latest = records.latest;
  const layers = probeLayers(latest);
  const state = recordState(latest);
  return (
    <section className={`vl-fault-card vl-card${open ? " open" : ""}`} aria-label={t("fault.title")}>
      <button type="button" className="vl-fault-toggle" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <span className="vl-fault-chev" aria-hidden="true">
          ›
        </span>
        <span className="vl-diag-disclosure-text">
          <span className="vl-diag-disclosure-title">{t("fault.title")}</span>
          <span className="vl-fault-sum">
            {t("fault.startedAt")} {localTime(latest.startedAtMs)} · {t("fault.probeLayers", { n: layers.length })} ·{" "}
            {t("fault.probeFailed", { n: layers.filter((l) => !l.passed).length })}
          </span>
        </span>
        <span className="vl-fault-state" data-state={state}>
          {t(`fault.${state}`)}
        </span>
      </button>
      {open && (
        <div className="vl-fault-body">
          <FaultGrid record={latest} />
          {records.previous && (
            <details className="vl-fault-previous">
              <summary>
                {t("fault.previous")} · {localTime(records.previous.startedAtMs)}
              </summary>
              <span className="vl-fault-state" data-state={recordState(records.previous)}>
                {t(`fault.${recordState(records.previous)}`)}
              </span>
              <FaultGrid record={records.previous} />
            </details>
          )}
        </div>
      )}
    </section>
  );
}

import { useText } from "../../i18n";
import { Button } from "../../kit";
import { CHECK_IDS } from "./checks";
import type { DiagnosisRow } from "./model";

export interface CheckRowsProps {
  rows: readonly DiagnosisRow[];
  running: boolean;
  /** The check the running diagnosis is at. */
  checking: string | null;
  incomplete: boolean;
  /** The shown result is current: its fixes and first blocker are offered. */
  current: boolean;
  hasResult: boolean;
  blocker: DiagnosisRow | null;
  fixing: DiagnosisRow | null;
  busy: boolean;
  onFix: (row: DiagnosisRow) => void;
  onGuide: (id: string) => void;
}

/** The seven checks in their order, each with its state, detail, guide link and fix. */
export function CheckRows(p: CheckRowsProps) {
  const t = useText();
  const { running, current, blocker } = p;
  return (
    <ol className="vl-diag-rows">
      {CHECK_IDS.map((id) => {
        const row = p.rows.find((r) => r.id === id) ?? null;
        const state = row ? (row.skipped ? "skipped" : row.ok ? "passed" : "failed") : "pending";
        const stateText = row
          ? t(`diag.${state}`)
          : running && p.checking === id
            ? t("diag.checking")
            : p.incomplete
              ? t("diag.incomplete")
              : t("diag.pending");
        const isBlocker = current && blocker?.id === id;
        return (
          <li key={id} id={`vl-check-${id}`} tabIndex={-1} className="vl-diag-row" data-state={state}>
            <span className="vl-diag-row-mark" data-state={state} />
            <div className="vl-diag-row-main">
              <span className="vl-diag-row-name">
                {t(`check.${id}`)}
                {isBlocker && <span className="vl-diag-prio">{t("diag.prio")}</span>}
              </span>
              {row && <span className="vl-diag-row-detail vl-selectable">{row.detail}</span>}
              {state === "failed" && !running && p.hasResult && (
                <button type="button" className="vl-diag-guide" onClick={() => p.onGuide(id)}>
                  {t("diag.summaryGuide")}
                </button>
              )}
            </div>
            <span className="vl-diag-row-state">{stateText}</span>
            {state === "failed" && row?.fix && current && (
              <Button
                size="small"
                loading={p.fixing?.id === id}
                disabled={p.busy}
                onClick={() => p.onFix(row)}
                className="vl-diag-fix"
              >
                {t(`diag.fix.${row.fix}`)}
              </Button>
            )}
            {isBlocker && id === "config_renders" && !row?.fix && (
              <Button
                size="small"
                onClick={() => window.dispatchEvent(new CustomEvent("vl:goto", { detail: "profiles" }))}
              >
                {t("diag.openConfig")}
              </Button>
            )}
          </li>
        );
      })}
    </ol>
  );
}

import { useText } from "../../i18n";
import { Button } from "../../kit";
import type { ImportCapability } from "./model";
import { useImportCheck } from "./useImportCheck";

const ENGINE_NAMES: Record<string, string> = { mihomo: "mihomo", singbox: "sing-box" };

function capabilityRow(protocol: string): string {
  if (protocol === "hy2") return "Hy2";
  if (protocol === "tuic") return "TUIC";
  return "REALITY / vision";
}

/**
 * The compatibility card: a quick inspection of the text against the engine of the settings while
 * the user types, then, for a text it finds compatible, the import's own check (the whole
 * configuration rendered, off the window's thread). Import is allowed only once that check passed;
 * the next keystroke drops both.
 */
export function CompatibilityCard({ text, onReady }: { text: string; onReady: (ready: boolean) => void }) {
  const t = useText();
  const { result, full, failed, version, retry } = useImportCheck(text, onReady);
  // A compatible text shows as such only once the full check passed.
  const status =
    result?.status === "compatible" && full?.state !== "ok"
      ? full?.state === "refused"
        ? "unsupported"
        : null
      : result?.status;
  const statusLine = failed
    ? t("importCaps.failed")
    : status
      ? t(`importCaps.${status}`, { count: result?.node_count ?? 0 })
      : t("importCaps.checking");
  const level = (value: string) => t(value === "unsupported" ? "importCaps.unsupportedTable" : `importCaps.${value}`);

  return (
    <section
      className="vl-import-compatibility"
      aria-label={t("importCaps.title")}
      aria-busy={!status && !failed}
      data-status={failed ? "failed" : (status ?? "checking")}
    >
      <div className="vl-import-compatibility-heading">
        <b>{t("importCaps.title")}</b>
        {result && <span>{version !== "—" ? version : (ENGINE_NAMES[result.engine] ?? result.engine)}</span>}
      </div>
      <p role="status">
        {statusLine}
        {failed && (
          <Button size="small" onClick={retry}>
            {t("importCaps.retry")}
          </Button>
        )}
      </p>
      {!failed && full?.state === "refused" && (
        <p className="vl-control-note vl-import-refusal" role="alert">
          {full.reason}
        </p>
      )}
      {result && (
        <details>
          <summary>{t("importCaps.matrix")}</summary>
          <table>
            <caption>{t("importCaps.baseline", { version: result.tested_version })}</caption>
            <thead>
              <tr>
                <th scope="col">{t("importCaps.protocol")}</th>
                <th scope="col">mihomo</th>
                <th scope="col">sing-box</th>
              </tr>
            </thead>
            <tbody>
              {result.capabilities.map((row: ImportCapability) => (
                <tr key={row.protocol}>
                  <th scope="row">{capabilityRow(row.protocol)}</th>
                  <td>{level(row.mihomo)}</td>
                  <td>{level(row.singbox)}</td>
                </tr>
              ))}
            </tbody>
          </table>
          <p className="vl-control-note">{t("importCaps.limits")}</p>
        </details>
      )}
    </section>
  );
}

// One line of the engine's log: a connection row (process, target, rule, outbound) or the raw
// line, with its copy action. Payloads, hosts, process and node names are the engine's text:
// drawn as text only.
import type { Lookup } from "../../i18n";
import type { LogEntry } from "../../ipc/client";
import { IconAction, NodeName } from "../../kit";
import {
  drawnLevel,
  isDirectOutbound,
  networkTone,
  normalizeLogLevel,
  parseLogLine,
  splitRuleText,
  type Level,
} from "./model";

const BADGES: Readonly<Record<Level, string>> = { debug: "DBG", info: "INFO", warning: "WARN", error: "ERR" };

export function LogLine({
  t,
  entry,
  copied,
  onCopy,
}: {
  t: Lookup;
  entry: LogEntry;
  copied: boolean;
  onCopy: () => void;
}) {
  const level = normalizeLogLevel(entry.type);
  const parsed = parseLogLine(entry.payload);
  const copy = (
    <IconAction
      icon={copied ? "check" : "copy"}
      label={copied ? t("workflow.copied") : t("logs.copyLine")}
      success={copied}
      onClick={onCopy}
      className="vl-log-copy"
    />
  );
  if (!parsed) {
    return (
      <div className="vl-log-line vl-log-raw" data-level={level}>
        <span className="vl-log-badge" data-level={level}>
          {BADGES[level]}
        </span>
        <span className="vl-log-payload vl-selectable">{entry.payload}</span>
        {copy}
      </div>
    );
  }
  const shown = drawnLevel(level, parsed);
  const rule = splitRuleText(parsed.rule);
  return (
    <div className="vl-log-line vl-log-conn" data-level={shown}>
      <div className="vl-log-grid">
        <span className="vl-log-net" data-tone={networkTone(level, parsed)}>
          {parsed.network}
        </span>
        <span className="vl-log-cell">
          <span className="vl-log-process">{parsed.process || "—"}</span>
          <span className="vl-log-source vl-mono">{parsed.source || "—"}</span>
        </span>
        <span className="vl-log-cell vl-log-target vl-selectable">{parsed.target}</span>
        <span className="vl-log-cell vl-log-rule">
          {rule.type}
          {rule.detail ? <span className="vl-log-rule-detail">{` · ${rule.detail}`}</span> : null}
        </span>
        <span className="vl-log-cell vl-log-outbound" data-direct={isDirectOutbound(parsed.outbound) ? "" : undefined}>
          <NodeName name={parsed.outbound} />
        </span>
      </div>
      {copy}
      {parsed.error !== undefined && (
        <div className="vl-log-error">
          <span className="vl-log-badge" data-level={shown}>
            {shown === "error" ? "ERR" : "WARN"}
          </span>
          <span className="vl-selectable">{parsed.error}</span>
        </div>
      )}
    </div>
  );
}

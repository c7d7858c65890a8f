// The Logs view of the Monitor page: the engine's live log as connection rows and raw lines,
// filtered by level and keyword; it follows the newest line unless the user reads older ones
// (pointer over the list or focus inside it freezes what is shown), copies one line or exports
// the shown lines in redacted form, and empties the log cache.
import { useMemo, useState } from "react";
import { useText } from "../../i18n";
import { ipcClient, type LogEntry } from "../../ipc/client";
import { Button, IconAction, PageHead, SearchInput, Select } from "../../kit";
import { requestNavigation } from "../../shell/navigation";
import { useCopyFeedback } from "../../utils/copy";
import { ExportDialog, useLogExport } from "./LogExport";
import { LogLine } from "./LogLine";
import { exportLine, filterEntries, LEVELS, MAX_DRAWN, type Level } from "./model";
import { useLogScroll } from "./useLogScroll";
import { useLogStream } from "./useLogStream";
import "./logs.css";

export function Logs() {
  const t = useText();
  const [levels, setLevels] = useState<ReadonlySet<Level>>(() => new Set<Level>(["info", "warning", "error"]));
  const [keyword, setKeyword] = useState("");
  const copy = useCopyFeedback("logs-copy");
  const { follow, setFollow, hold, listRef, setHold, onScroll, resumeFollow } = useLogScroll();
  const stream = useLogStream(hold);
  const { entries, loading, clearing, connected, coreRunning } = stream;
  const exporter = useLogExport(stream.mounted);

  const held = hold.current.snapshot;
  const shown = useMemo(() => filterEntries(held ?? entries, levels, keyword), [entries, levels, keyword, held]);
  const drawn = shown.length > MAX_DRAWN ? shown.slice(shown.length - MAX_DRAWN) : shown;

  const copyLine = (entry: LogEntry, key: string) =>
    void copy.copy(key, async () => {
      const text = await ipcClient.redactLogLines([exportLine(entry)]);
      return typeof text === "string" ? text : "";
    });

  let emptyText = "";
  if (drawn.length === 0) {
    if (loading) emptyText = t("logs.loading");
    else if ((hold.current.snapshot ?? entries).length > 0) emptyText = t("logs.filteredEmpty");
    else if (coreRunning && connected) emptyText = t("logs.empty");
    else if (coreRunning) emptyText = t("logs.connecting");
    else emptyText = t("logs.stopped");
  }
  const offerDiagnostics = !loading && entries.length === 0 && !(coreRunning && connected);

  return (
    <section className="vl-logs-page">
      <PageHead title={t("logs.title")}>
        <Select
          multiple
          label={t("logs.levels")}
          size="compact"
          value={LEVELS.filter((l) => levels.has(l))}
          selectionLabel={t("logs.selectedLevels", { n: levels.size })}
          options={LEVELS.map((level) => ({ value: level, label: level }))}
          onChange={(values) =>
            setLevels(new Set(values.filter((v): v is Level => (LEVELS as readonly string[]).includes(v))))
          }
        />
        <SearchInput
          id="vl-log-search"
          label={t("logs.keyword")}
          placeholder={t("logs.keyword")}
          value={keyword}
          onChange={(e) => setKeyword(e.currentTarget.value)}
        />
        {follow ? (
          <Button size="small" onClick={() => setFollow(false)}>
            {t("logs.pauseFollow")}
          </Button>
        ) : (
          <>
            <Button size="small" onClick={resumeFollow}>
              {t("logs.follow")}
            </Button>
            <IconAction icon="arrow-down" label={t("logs.bottom")} onClick={resumeFollow} />
          </>
        )}
        <Button
          size="small"
          title={t("logs.exportHint", { n: shown.length })}
          disabled={shown.length === 0 || exporter.exporting}
          onClick={() => void exporter.open(shown)}
          className="vl-logs-export"
        >
          {t("logs.export")}
        </Button>
        <Button
          size="small"
          tone="danger"
          disabled={entries.length === 0 || loading || clearing}
          onClick={() => void stream.clear()}
          className="vl-logs-clear"
        >
          {t("logs.clear")}
        </Button>
      </PageHead>
      <span className="vl-visually-hidden" role="status">
        {follow ? "" : t("logs.followPaused")}
      </span>
      <div
        ref={listRef}
        className="vl-logs-list"
        onScroll={onScroll}
        onPointerEnter={(e) => e.pointerType === "mouse" && setHold("pointer", true, stream.entriesRef.current)}
        onPointerLeave={(e) => e.pointerType === "mouse" && setHold("pointer", false, stream.entriesRef.current)}
        onFocus={() => setHold("focus", true, stream.entriesRef.current)}
        onBlur={(e) => {
          if (!e.currentTarget.contains(e.relatedTarget as Node | null))
            setHold("focus", false, stream.entriesRef.current);
        }}
      >
        <div className="vl-logs-content">
          <div className="vl-log-grid vl-log-head" aria-hidden={drawn.length === 0 ? true : undefined}>
            <span className="vl-th">{t("logs.col.type")}</span>
            <span className="vl-th">{t("logs.col.process")}</span>
            <span className="vl-th">{t("logs.col.target")}</span>
            <span className="vl-th">{t("logs.col.rule")}</span>
            <span className="vl-th">{t("logs.col.outbound")}</span>
          </div>
          {drawn.length === 0 ? (
            <div className="vl-empty vl-logs-empty">
              <p>{emptyText}</p>
              {offerDiagnostics && (
                <Button size="small" onClick={() => requestNavigation({ page: "diagnostics" })}>
                  {t("nav.diagnostics")}
                </Button>
              )}
            </div>
          ) : (
            drawn.map((entry) => {
              const key = String(hold.current.key(entry));
              return (
                <div key={key} data-key={key}>
                  <LogLine t={t} entry={entry} copied={copy.copied === key} onCopy={() => copyLine(entry, key)} />
                </div>
              );
            })
          )}
        </div>
      </div>
      <ExportDialog exporter={exporter} />
    </section>
  );
}

// The Logs view of the Monitor page: the engine's live log as connection rows and raw lines,
// filtered by level and keyword; it follows the newest line unless the user reads older ones
// (pointer over the list or focus inside it freezes what is shown), copies one line or exports
// the shown lines in redacted form, and empties the log cache.
//
// Payloads, hosts, process and node names are the engine's text: drawn as text only.
import { useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState } from "react";
import { useText, type Lookup } from "../../i18n";
import { ipcClient, type LogEntry, type LogStreamStatus } from "../../ipc/client";
import { publishNotice, resolveNotices, uiNotices } from "../../ipc/notices";
import { Button, IconAction, Modal, NodeName, PageHead, SearchInput, Select } from "../../kit";
import { notices } from "../../notices/publisher";
import { requestNavigation } from "../../shell/navigation";
import { useCopyFeedback } from "../../utils/copy";
import { newSubscriberId, releaseSubscription } from "../../utils/subscriptions";
import { visibleSubscription } from "../../utils/visibility";
import {
  ConnectionFolder,
  LEVELS,
  LogCursor,
  MAX_DRAWN,
  ReadingHold,
  drawnLevel,
  exportLine,
  exportSelection,
  filterEntries,
  isDirectOutbound,
  networkTone,
  normalizeLogLevel,
  parseLogLine,
  readEntries,
  readSnapshot,
  splitRuleText,
  type Level,
  type LogSnapshot,
} from "./model";
import "./logs.css";

const BADGES: Readonly<Record<Level, string>> = { debug: "DBG", info: "INFO", warning: "WARN", error: "ERR" };
const FOLLOW_RELEASE_PX = 40;
const BOTTOM_SLACK_PX = 2;

interface ExportPreview {
  lines: string[];
  total: number;
  text: string;
}

interface Anchor {
  key: string;
  offset: number;
  atBottom: boolean;
}

function LogLine({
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
    <IconAction icon={copied ? "check" : "copy"} label={copied ? t("workflow.copied") : t("logs.copyLine")} success={copied} onClick={onCopy} className="vl-log-copy" />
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

export function Logs() {
  const t = useText();
  const [entries, setEntries] = useState<LogEntry[]>([]);
  const [levels, setLevels] = useState<ReadonlySet<Level>>(() => new Set<Level>(["info", "warning", "error"]));
  const [keyword, setKeyword] = useState("");
  const [follow, setFollow] = useState(true);
  const [loading, setLoading] = useState(true);
  const [clearing, setClearing] = useState(false);
  const [exporting, setExporting] = useState(false);
  const [preview, setPreview] = useState<ExportPreview | null>(null);
  const [connected, setConnected] = useState(false);
  const [coreRunning, setCoreRunning] = useState(false);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const copy = useCopyFeedback("logs-copy");

  const entriesRef = useRef<LogEntry[]>([]);
  const generation = useRef(-Infinity);
  const cursorRef = useRef<LogCursor>(new LogCursor());
  const folder = useRef(new ConnectionFolder());
  const hold = useRef(new ReadingHold());
  const mounted = useRef(false);
  const listRef = useRef<HTMLDivElement>(null);
  const anchor = useRef<Anchor | null>(null);
  const busy = useRef({ clearing: false, exporting: false });

  const append = useCallback((batch: readonly LogEntry[]) => {
    const next = folder.current.append(entriesRef.current, batch, Date.now());
    entriesRef.current = next;
    setEntries(next);
  }, []);
  const replace = useCallback(
    (batch: readonly LogEntry[]) => {
      folder.current.reset();
      entriesRef.current = [];
      append(batch);
    },
    [append],
  );
  const takeStatus = (status: { connected: boolean; generation: number }) => {
    if (status.generation < generation.current) return;
    generation.current = status.generation;
    setConnected(status.connected);
  };

  useEffect(() => {
    mounted.current = true;
    let live = true;
    const cursor = new LogCursor();
    cursorRef.current = cursor;
    const subscriber = newSubscriberId();
    let statusSeen = false;

    const statusReg = ipcClient.onLogsStatus((status: LogStreamStatus) => {
      if (live && !stream.hidden() && status && typeof status.generation === "number") takeStatus(status);
    });
    const coreReg = ipcClient.onCoreStatus((status) => {
      if (!live) return;
      statusSeen = true;
      const running = status?.state === "Running";
      setCoreRunning(running);
      if (!running) setConnected(false);
    });
    const dataReg = ipcClient.onLogs((batch) => {
      if (!live || stream.hidden()) return;
      const accepted = cursor.accept(readEntries(batch));
      if (accepted.length > 0) append(accepted);
    });
    coreReg.then(
      () =>
        ipcClient.coreStatus().then(
          (status) => {
            if (live && !statusSeen) setCoreRunning(status?.state === "Running");
          },
          () => {},
        ),
      () => {},
    );
    // While the document is hidden (the window closed to the status menu) the view leaves the log
    // stream and takes no batch; the engine's lines keep going into the native cache meanwhile.
    // Seen again, it subscribes anew and its reply puts the cache in place of the kept lines, as at
    // mount. The subscribe and unsubscribe calls go out one after the other, each once the one
    // before has settled.
    const stream = visibleSubscription({
      ready: Promise.all([statusReg, coreReg, dataReg]),
      subscribe: () =>
        ipcClient.subscribeLogs(subscriber).then(
          (reply) => {
            if (!live || stream.hidden()) return;
            const snapshot: LogSnapshot = readSnapshot(reply);
            replace(cursor.hydrate(snapshot));
            takeStatus(snapshot);
            setLoading(false);
            void resolveNotices("logs-stream");
          },
          (error: unknown) => {
            if (!live || stream.hidden()) return;
            append(cursor.resume());
            setLoading(false);
            uiNotices.error(error, "logs-stream");
          },
        ),
      unsubscribe: () => ipcClient.unsubscribeLogs(subscriber),
      onReadyFailed: (error: unknown) => {
        if (!live) return;
        setLoading(false);
        uiNotices.error(error, "logs-stream");
      },
      onHidden: () => cursor.pause(),
    });
    return () => {
      live = false;
      mounted.current = false;
      stream.stop();
      setConnected(false);
      for (const reg of [statusReg, coreReg, dataReg]) releaseSubscription(reg);
    };
    // The subscription belongs to the mount.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const shown = useMemo(
    () => filterEntries(hold.current.snapshot ?? entries, levels, keyword),
    // The hold's snapshot changes through `redraw`.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [entries, levels, keyword, hold.current.snapshot],
  );
  const drawn = shown.length > MAX_DRAWN ? shown.slice(shown.length - MAX_DRAWN) : shown;

  // Following: every change scrolls to the bottom, unless the user holds the list.
  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list || !follow || hold.current.active) return;
    list.scrollTop = list.scrollHeight;
  });

  const noteAnchor = () => {
    const list = listRef.current;
    if (!list) return;
    const atBottom = list.scrollHeight - list.scrollTop - list.clientHeight <= BOTTOM_SLACK_PX;
    const top = list.getBoundingClientRect().top;
    for (const row of list.querySelectorAll<HTMLElement>("[data-key]")) {
      const box = row.getBoundingClientRect();
      if (box.bottom > top) {
        anchor.current = { key: row.dataset.key!, offset: box.top - top, atBottom };
        return;
      }
    }
    anchor.current = { key: "", offset: 0, atBottom };
  };

  useLayoutEffect(() => {
    const list = listRef.current;
    const noted = anchor.current;
    if (!list || !noted || hold.current.active) return;
    anchor.current = null;
    if (noted.atBottom || !noted.key) return;
    const row = list.querySelector<HTMLElement>(`[data-key="${CSS.escape(noted.key)}"]`);
    if (!row) return;
    const moved = row.getBoundingClientRect().top - list.getBoundingClientRect().top - noted.offset;
    if (Math.abs(moved) > 0.5) list.scrollTop += moved;
  });

  const setHold = (reason: "pointer" | "focus", on: boolean) => {
    const h = hold.current;
    if (on === h.holds.has(reason)) return;
    const wasActive = h.active;
    if (on && !wasActive) noteAnchor();
    h.hold(reason, on, entriesRef.current);
    if (wasActive !== h.active) redraw();
  };

  const onScroll = () => {
    const list = listRef.current;
    if (!list) return;
    if (list.scrollHeight - list.scrollTop - list.clientHeight >= FOLLOW_RELEASE_PX) setFollow(false);
  };
  const resumeFollow = () => {
    setFollow(true);
    const list = listRef.current;
    if (list) list.scrollTop = list.scrollHeight;
  };

  const clear = async () => {
    if (busy.current.clearing || loading) return;
    busy.current.clearing = true;
    setClearing(true);
    const cursor = cursorRef.current;
    cursor.pause();
    const result = await notices.run("logs-clear", t("logs.clear"), () => ipcClient.clearLogs(), undefined, {
      feedback: "error-only",
    });
    busy.current.clearing = false;
    if (!mounted.current || cursorRef.current !== cursor) return;
    setClearing(false);
    if (result.ok) {
      hold.current.clear();
      replace(cursor.hydrate(readSnapshot(result.value)));
    } else {
      append(cursor.resume());
    }
  };

  const openExport = async () => {
    if (busy.current.exporting || shown.length === 0) return;
    busy.current.exporting = true;
    setExporting(true);
    try {
      const { lines, total } = exportSelection(shown);
      const text = await ipcClient.redactLogLines(lines);
      if (mounted.current) setPreview({ lines, total, text: typeof text === "string" ? text : "" });
    } catch (error) {
      uiNotices.error(error, "logs-export");
    } finally {
      busy.current.exporting = false;
      if (mounted.current) setExporting(false);
    }
  };

  const runExport = async () => {
    if (!preview || busy.current.exporting) return;
    busy.current.exporting = true;
    setExporting(true);
    try {
      const written = await ipcClient.exportLogLines(preview.lines);
      if (written === true) {
        if (mounted.current) setPreview(null);
        void publishNotice({ kind: "success", description: t("logs.exported"), source: "logs-export", operationId: "logs-export" });
      }
    } catch (error) {
      uiNotices.error(error, "logs-export");
    } finally {
      busy.current.exporting = false;
      if (mounted.current) setExporting(false);
    }
  };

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
          onChange={(values) => setLevels(new Set(values.filter((v): v is Level => (LEVELS as readonly string[]).includes(v))))}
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
          disabled={shown.length === 0 || exporting}
          onClick={() => void openExport()}
          className="vl-logs-export"
        >
          {t("logs.export")}
        </Button>
        <Button
          size="small"
          tone="danger"
          disabled={entries.length === 0 || loading || clearing}
          onClick={() => void clear()}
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
        onPointerEnter={(e) => e.pointerType === "mouse" && setHold("pointer", true)}
        onPointerLeave={(e) => e.pointerType === "mouse" && setHold("pointer", false)}
        onFocus={() => setHold("focus", true)}
        onBlur={(e) => {
          if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setHold("focus", false);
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
      {preview && (
        <Modal
          open
          width={640}
          title={t("logs.export")}
          closeDisabled={exporting}
          onCancel={() => {
            if (!busy.current.exporting) setPreview(null);
          }}
          footer={
            <div className="actions">
              <Button variant="primary" loading={exporting} onClick={() => void runExport()} className="vl-logs-export-confirm">
                {t("logs.export")}
              </Button>
            </div>
          }
        >
          <p className="vl-control-note">{t("logs.shareScope")}</p>
          {preview.lines.length < preview.total && (
            <p className="vl-control-note vl-logs-trimmed">
              {t("logs.exportTrimmed", { n: preview.lines.length, total: preview.total })}
            </p>
          )}
          <pre className="vl-logs-preview vl-selectable">{preview.text}</pre>
        </Modal>
      )}
    </section>
  );
}

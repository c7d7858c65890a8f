// The Connections view of the Monitor page: the engine's open connections from the live connection
// stream, as a list or grouped by application, with filter, sort, pause, closing and details.
//
// Payloads arrive about once a second: a reader's first one is the whole table (at most a thousand
// rows; the native side cuts longer lists and reports the full count), the later ones what changed.
// The useConnections hook folds them into the table (an unchanged row keeps its object, and so its
// drawn row and its filter text) and draws at most once per frame; the table draws only the rows in view.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { ageOf } from "../../hooks/connectionTable";
import { useConnections } from "../../hooks/useConnections";
import { useText } from "../../i18n";
import { ipcClient, type ConnectionRow } from "../../ipc/client";
import { resolveNotices, uiNotices } from "../../ipc/notices";
import { PageHead, VirtualTable } from "../../kit";
import { useCopyFeedback } from "../../utils/copy";
import { ConnectionDetail } from "./ConnectionDetail";
import { AppsHeading, ConnectionListRow, ListHeading, ProcessGroupRow, type RowActions } from "./ConnectionRows";
import { ConnectionsToolbar, type ViewMode } from "./ConnectionsToolbar";
import { aggregateByProcess, shownRows, type SortOrder } from "./model";
import "./connections.css";

const LIST_ROW_HEIGHT = 48;
const APPS_ROW_HEIGHT = 44;

export function Connections() {
  const t = useText();
  const { shown, paused, togglePause, dropRow, holdDrawing } = useConnections();
  const [sort, setSort] = useState<SortOrder>("default");
  const [filter, setFilter] = useState("");
  const [mode, setMode] = useState<ViewMode>("list");
  const [detailId, setDetailId] = useState<string | null>(null);
  const lastDetail = useRef<ConnectionRow | null>(null);
  const copy = useCopyFeedback("connection-copy");

  const atMs = shown.at_ms;
  // The age order moves with the clock: sorted again per payload; the other orders per change of rows.
  const ageClock = sort === "age" ? atMs : null;
  const rows = useMemo(() => shownRows(shown.rows, filter, sort, ageClock), [shown.rows, filter, sort, ageClock]);
  const groups = useMemo(() => (mode === "apps" ? aggregateByProcess(rows, atMs) : []), [mode, rows, atMs]);

  const closeConnection = async (id: string) => {
    // A connection without an id cannot be named: an empty one would close every connection.
    if (!id) return;
    try {
      await ipcClient.closeConnection(id);
      dropRow(id);
      void resolveNotices("connections-operation");
    } catch (error) {
      uiNotices.error(error, "connections-operation");
    }
  };

  const liveDetail = detailId === null ? null : (shown.rows.find((r) => r.id === detailId) ?? null);
  useEffect(() => {
    if (liveDetail) lastDetail.current = liveDetail;
  }, [liveDetail]);
  const detail = liveDetail ?? (detailId !== null && lastDetail.current?.id === detailId ? lastDetail.current : null);

  const openDetails = (row: ConnectionRow) => {
    lastDetail.current = row;
    copy.clear();
    setDetailId(row.id);
  };
  const onRowClick = (event: MouseEvent<HTMLDivElement>, row: ConnectionRow) => {
    if ((event.target as Element).closest("button, [role='menu']")) return;
    const selection = window.getSelection?.();
    if (selection && !selection.isCollapsed && selection.toString() !== "") return;
    openDetails(row);
  };
  const onRowKey = (event: KeyboardEvent<HTMLDivElement>, row: ConnectionRow) => {
    if (event.target !== event.currentTarget) return;
    if (event.key !== "Enter" && event.key !== " ") return;
    event.preventDefault();
    openDetails(row);
  };

  // The rows' actions reach the handlers of the latest render through one object that never changes.
  const handlers = useRef({ onRowClick, onRowKey, closeConnection });
  handlers.current = { onRowClick, onRowKey, closeConnection };
  const rowActions = useMemo<RowActions>(
    () => ({
      click: (event, row) => handlers.current.onRowClick(event, row),
      key: (event, row) => handlers.current.onRowKey(event, row),
      close: (id) => void handlers.current.closeConnection(id),
    }),
    [],
  );
  const inspectProcess = (process: string) => {
    setFilter(process);
    setMode("list");
  };

  const empty = (
    <div className="vl-empty vl-conn-empty">{shown.rows.length === 0 ? t("conn.empty") : t("conn.noMatch")}</div>
  );
  return (
    <section className="vl-conn-page">
      <PageHead title={t("conn.title")} />
      <ConnectionsToolbar
        t={t}
        mode={mode}
        onMode={setMode}
        filter={filter}
        onFilter={setFilter}
        totals={shown}
        shownCount={rows.length}
        sort={sort}
        onSort={setSort}
        paused={paused}
        onTogglePause={togglePause}
      />
      {mode === "list" ? (
        <VirtualTable
          className="vl-conn-table"
          items={rows}
          rowHeight={LIST_ROW_HEIGHT}
          minWidth={1010}
          onMoving={holdDrawing}
          header={<ListHeading t={t} />}
          empty={empty}
          render={(row, _index, moving) => (
            <ConnectionListRow
              key={row.id}
              row={row}
              age={ageOf(row, atMs)}
              t={t}
              actions={rowActions}
              plain={moving}
            />
          )}
        />
      ) : (
        <VirtualTable
          className="vl-conn-table"
          items={groups}
          rowHeight={APPS_ROW_HEIGHT}
          minWidth={650}
          header={<AppsHeading t={t} />}
          empty={empty}
          render={(group) => <ProcessGroupRow key={group.process} group={group} t={t} onInspect={inspectProcess} />}
        />
      )}
      {detailId !== null && detail && (
        <ConnectionDetail
          t={t}
          detail={detail}
          live={liveDetail !== null}
          copy={copy}
          onClose={() => {
            copy.clear();
            setDetailId(null);
          }}
          onCloseConnection={(id) => void closeConnection(id)}
        />
      )}
    </section>
  );
}

// The Connections view of the Monitor page: the engine's open connections from the live connection
// stream, as a list or grouped by application, with filter, sort, pause, closing and details.
//
// Payloads arrive about once a second: a reader's first one is the whole table (at most a thousand
// rows; the native side cuts longer lists and reports the full count), the later ones what changed.
// The useConnections hook folds them into the table (an unchanged row keeps its object, and so its
// drawn row and its filter text) and draws at most once per frame; the table draws only the rows in view.
import { memo, useEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { useConnections } from "../../hooks/useConnections";
import { useText, type Lookup } from "../../i18n";
import { ipcClient, type ConnectionRow, type ConnectionsPayload } from "../../ipc/client";
import { resolveNotices, uiNotices } from "../../ipc/notices";
import { Button, ButtonBase, Modal, NodeName, PageHead, Popover, SearchInput, Segments, Select, VirtualTable } from "../../kit";
import { requestNavigation } from "../../shell/navigation";
import { useCopyFeedback } from "../../utils/copy";
import { formatBytes, formatElapsed } from "../../utils/format";
import {
  SORT_ORDERS,
  ageOf,
  aggregateByProcess,
  connectionDetailFields,
  connectionDetailJson,
  processAvatar,
  shownRows,
  type ProcessGroup,
  type SortOrder,
} from "./model";
import "./connections.css";

type ViewMode = "list" | "apps";

const LIST_ROW_HEIGHT = 48;
const APPS_ROW_HEIGHT = 44;

export function ProcessAvatar({ name, size }: { name: string; size: number }) {
  const { letter, pair } = processAvatar(name);
  return (
    <span
      className="vl-process-avatar"
      aria-hidden="true"
      style={{
        width: size,
        height: size,
        fontSize: Math.round(size * 0.62),
        background: `var(--vl-avatar-${pair}-bg)`,
        color: `var(--vl-avatar-${pair}-fg)`,
      }}
    >
      {letter}
    </span>
  );
}

function summaryText(t: Lookup, payload: Omit<ConnectionsPayload, "rows" | "at_ms">, shownCount: number): string {
  const count =
    payload.truncated !== undefined
      ? t("conn.rowCountTruncated", { n: payload.truncated, shown: shownCount })
      : t("conn.rowCount", { n: shownCount });
  return `${count} · ↑${formatBytes(payload.upload_total)} ↓${formatBytes(payload.download_total)} · ${t("conn.mem")} ${formatBytes(payload.memory)}`;
}

const isDirect = (chains: string) => chains === "DIRECT";

/** What a drawn row does, the same object for the page's whole life. */
interface RowActions {
  click: (event: MouseEvent<HTMLDivElement>, row: ConnectionRow) => void;
  key: (event: KeyboardEvent<HTMLDivElement>, row: ConnectionRow) => void;
  close: (id: string) => void;
}

/**
 * A row's actions menu. Until its first use it is a plain button: the menu's machinery (its anchor,
 * focus and dismissal tracking) mounts on the first click, not for every row that scrolls into view.
 */
function RowMenu({ row, t, actions }: { row: ConnectionRow; t: Lookup; actions: RowActions }) {
  const [used, setUsed] = useState(false);
  const trigger = (
    <Button size="small" aria-label={t("col.actions")} className="vl-conn-menu" onClick={used ? undefined : () => setUsed(true)}>
      ⋯
    </Button>
  );
  if (!used) return trigger;
  return (
    <Popover defaultOpen label={t("col.actions")} trigger={trigger}>
      {(close) => (
        <div className="vl-conn-actions" role="menu">
          <ButtonBase
            role="menuitem"
            onClick={() => {
              close();
              requestNavigation({ page: "profiles", control: "vl-process-rule", source: row.process });
            }}
          >
            {t("conn.rule")}
          </ButtonBase>
          <ButtonBase
            role="menuitem"
            className="vl-conn-close"
            disabled={!row.id}
            onClick={() => {
              close();
              actions.close(row.id);
            }}
          >
            {t("conn.close")}
          </ButtonBase>
        </div>
      )}
    </Popover>
  );
}

/**
 * One row of the list. A row whose connection did not change keeps its object from payload to
 * payload, so a scroll does not draw it again and a payload only moves its age.
 */
const ConnectionListRow = memo(function ConnectionListRow({
  row,
  age,
  t,
  actions,
}: {
  row: ConnectionRow;
  /** The row's age now: it moves on with every payload while the row object stays. */
  age: number | null;
  t: Lookup;
  actions: RowActions;
}) {
  return (
    <div
      className="vl-table-row vl-conn-row"
      role="row"
      tabIndex={0}
      data-id={row.id}
      onClick={(e) => actions.click(e, row)}
      onKeyDown={(e) => actions.key(e, row)}
    >
      <span className="vl-conn-target" title={row.host}>
        <span className="vl-conn-network">{String(row.network ?? "").toUpperCase()}</span> {row.host}
      </span>
      <span className="vl-conn-rule" title={row.rule}>
        {row.rule}
      </span>
      <span>
        <span className="vl-conn-chain" data-direct={isDirect(row.chains) ? "" : undefined} title={row.chains}>
          <NodeName name={row.chains ?? ""} />
        </span>
      </span>
      <span className="vl-conn-process" title={row.process}>
        <ProcessAvatar name={row.process ?? ""} size={14} />
        <span>{row.process}</span>
      </span>
      <span className="vl-mono">{formatBytes(row.up)}</span>
      <span className="vl-mono">{formatBytes(row.down)}</span>
      <span className="vl-mono">{formatElapsed(age)}</span>
      <span>
        <RowMenu row={row} t={t} actions={actions} />
      </span>
    </div>
  );
});

export function Connections() {
  const t = useText();
  const { shown, paused, togglePause, dropRow } = useConnections();
  const [sort, setSort] = useState<SortOrder>("default");
  const [filter, setFilter] = useState("");
  const [mode, setMode] = useState<ViewMode>("list");
  const [detailId, setDetailId] = useState<string | null>(null);
  const lastDetail = useRef<ConnectionRow | null>(null);
  const copy = useCopyFeedback("connection-copy");

  const atMs = shown.at_ms;
  // The age order moves with the clock: sorted again per payload; the other orders per change of rows.
  const rows = useMemo(
    () => shownRows(shown.rows, filter, sort, sort === "age" ? atMs : null),
    [shown.rows, filter, sort, sort === "age" ? atMs : null],
  );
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

  const emptyText = shown.rows.length === 0 ? t("conn.empty") : t("conn.noMatch");
  const empty = <div className="vl-empty vl-conn-empty">{emptyText}</div>;

  const listHeader = (
    <div className="vl-table-row vl-conn-row" role="row">
      {[
        t("col.target"),
        t("col.rule"),
        t("col.chains"),
        t("col.process"),
        `↑ ${t("col.up")}`,
        `↓ ${t("col.down")}`,
        t("col.elapsed"),
        t("col.actions"),
      ].map((label) => (
        <span key={label} className="vl-th" role="columnheader">
          {label}
        </span>
      ))}
    </div>
  );

  const renderRow = (row: ConnectionRow) => (
    <ConnectionListRow key={row.id} row={row} age={ageOf(row, atMs)} t={t} actions={rowActions} />
  );

  const appsHeader = (
    <div className="vl-table-row vl-conn-app-row" role="row">
      {[t("col.process"), t("conn.connCount"), `↑ ${t("col.up")}`, `↓ ${t("col.down")}`, t("col.elapsed")].map((label) => (
        <span key={label} className="vl-th" role="columnheader">
          {label}
        </span>
      ))}
    </div>
  );

  const renderGroup = (group: ProcessGroup) => (
    <div
      key={group.process}
      className="vl-table-row vl-conn-app-row"
      role="row"
      tabIndex={0}
      title={t("conn.inspectHint")}
      onClick={() => {
        setFilter(group.process);
        setMode("list");
      }}
      onKeyDown={(e) => {
        if (e.key !== "Enter" && e.key !== " ") return;
        e.preventDefault();
        setFilter(group.process);
        setMode("list");
      }}
    >
      <span className="vl-conn-process">
        <ProcessAvatar name={group.process} size={22} />
        <span>{group.process || t("conn.unknownProcess")}</span>
      </span>
      <span className="vl-mono">{group.count}</span>
      <span className="vl-mono">{formatBytes(group.up)}</span>
      <span className="vl-mono">{formatBytes(group.down)}</span>
      <span className="vl-mono">{formatElapsed(group.elapsed)}</span>
    </div>
  );

  return (
    <section className="vl-conn-page">
      <PageHead title={t("conn.title")} />
      <div className="vl-conn-toolbar">
        <Segments<ViewMode>
          label={t("conn.title")}
          size="compact"
          value={mode}
          options={[
            { value: "list", label: t("conn.viewList") },
            { value: "apps", label: t("conn.viewApps") },
          ]}
          onChange={setMode}
        />
        <SearchInput
          label={t("conn.filter")}
          placeholder={t("conn.filter")}
          value={filter}
          onChange={(e) => setFilter(e.currentTarget.value)}
          className="vl-conn-filter"
        />
        <span className="vl-conn-summary" aria-live="off">
          {summaryText(t, shown, rows.length)}
        </span>
        <Select
          label={t("conn.sort")}
          size="compact"
          value={sort}
          options={SORT_ORDERS.map((order) => ({ value: order, label: t(`conn.sort.${order}`) }))}
          onChange={(value) => setSort(value as SortOrder)}
        />
        <Button size="small" aria-pressed={paused} data-pressed={paused ? "" : undefined} onClick={togglePause}>
          {paused ? t("conn.paused") : t("conn.pause")}
        </Button>
      </div>
      {mode === "list" ? (
        <VirtualTable
          className="vl-conn-table"
          items={rows}
          rowHeight={LIST_ROW_HEIGHT}
          minWidth={1010}
          header={listHeader}
          empty={empty}
          render={renderRow}
        />
      ) : (
        <VirtualTable
          className="vl-conn-table"
          items={groups}
          rowHeight={APPS_ROW_HEIGHT}
          minWidth={650}
          header={appsHeader}
          empty={empty}
          render={renderGroup}
        />
      )}
      {detailId !== null && detail && (
        <Modal
          open
          width={520}
          title={t("conn.details")}
          onCancel={() => {
            copy.clear();
            setDetailId(null);
          }}
          footer={
            <div className="actions vl-conn-detail-actions">
              <Button
                size="small"
                onClick={() => requestNavigation({ page: "profiles", control: "vl-user-rule", source: detail.host })}
              >
                {t("ur.fromConnection")}
              </Button>
              {detail.process && (
                <Button
                  size="small"
                  onClick={() => requestNavigation({ page: "profiles", control: "vl-process-rule", source: detail.process })}
                >
                  {t("pr.fromConnection")}
                </Button>
              )}
              <Button size="small" onClick={() => void copy.copy("all", () => connectionDetailJson(detail))}>
                {copy.copied === "all" ? t("workflow.copied") : t("workflow.copyAll")}
              </Button>
              <Button size="small" tone="danger" onClick={() => void closeConnection(detail.id)} disabled={!liveDetail || !detail.id}>
                {t("conn.close")}
              </Button>
            </div>
          }
        >
          {!liveDetail && <p className="vl-conn-closed">{t("conn.closedDetail")}</p>}
          <dl className="vl-conn-fields">
            {connectionDetailFields(detail).map((field) => (
              <div key={field.key} className="vl-conn-field">
                <dt>{t(field.labelKey)}</dt>
                <dd className="vl-selectable">{field.value || "—"}</dd>
                <Button
                  size="small"
                 
                  disabled={!field.value}
                  aria-label={`${t("workflow.copy")} ${t(field.labelKey)}`}
                  onClick={() => void copy.copy(field.key, () => field.value)}
                >
                  {copy.copied === field.key ? t("workflow.copied") : t("workflow.copy")}
                </Button>
              </div>
            ))}
          </dl>
          <p className="vl-control-note">{t("ur.priority")}</p>
        </Modal>
      )}
    </section>
  );
}

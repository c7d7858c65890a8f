// The toolbar of the Connections view: the list / applications switch, the filter, the summary
// (count, totals and memory), the sort order and the pause toggle.
import type { Lookup } from "../../i18n";
import type { ConnectionsPayload } from "../../ipc/client";
import { Button, SearchInput, Segments, Select } from "../../kit";
import { formatBytes } from "../../utils/format";
import { SORT_ORDERS, type SortOrder } from "./model";

export type ViewMode = "list" | "apps";

function summaryText(t: Lookup, payload: Omit<ConnectionsPayload, "rows" | "at_ms">, shownCount: number): string {
  const count =
    payload.truncated !== undefined
      ? t("conn.rowCountTruncated", { n: payload.truncated, shown: shownCount })
      : t("conn.rowCount", { n: shownCount });
  return `${count} · ↑${formatBytes(payload.upload_total)} ↓${formatBytes(payload.download_total)} · ${t("conn.mem")} ${formatBytes(payload.memory)}`;
}

export function ConnectionsToolbar({
  t,
  mode,
  onMode,
  filter,
  onFilter,
  totals,
  shownCount,
  sort,
  onSort,
  paused,
  onTogglePause,
}: {
  t: Lookup;
  mode: ViewMode;
  onMode: (mode: ViewMode) => void;
  filter: string;
  onFilter: (filter: string) => void;
  totals: Omit<ConnectionsPayload, "rows" | "at_ms">;
  shownCount: number;
  sort: SortOrder;
  onSort: (sort: SortOrder) => void;
  paused: boolean;
  onTogglePause: () => void;
}) {
  return (
    <div className="vl-conn-toolbar">
      <Segments<ViewMode>
        label={t("conn.title")}
        size="compact"
        value={mode}
        options={[
          { value: "list", label: t("conn.viewList") },
          { value: "apps", label: t("conn.viewApps") },
        ]}
        onChange={onMode}
      />
      <SearchInput
        label={t("conn.filter")}
        placeholder={t("conn.filter")}
        value={filter}
        onChange={(e) => onFilter(e.currentTarget.value)}
        className="vl-conn-filter"
      />
      <span className="vl-conn-summary" aria-live="off">
        {summaryText(t, totals, shownCount)}
      </span>
      <Select
        label={t("conn.sort")}
        size="compact"
        value={sort}
        options={SORT_ORDERS.map((order) => ({ value: order, label: t(`conn.sort.${order}`) }))}
        onChange={(value) => onSort(value as SortOrder)}
      />
      <Button size="small" aria-pressed={paused} data-pressed={paused ? "" : undefined} onClick={onTogglePause}>
        {paused ? t("conn.paused") : t("conn.pause")}
      </Button>
    </div>
  );
}

// The workspace's filters over its nodes (search, region, order, availability) and the result count.
import type { Lookup } from "../../i18n";
import { SearchInput, Select } from "../../kit";
import { regionLabel, type NodeFilters, type regionCounts } from "./model";

export function NodeFiltersBar({
  t,
  filters,
  onChange,
  regions,
  incomplete,
  shown,
}: {
  t: Lookup;
  filters: NodeFilters;
  onChange: (filters: NodeFilters) => void;
  regions: ReturnType<typeof regionCounts>;
  /** Nodes whose latest test measured nothing. */
  incomplete: number;
  shown: number;
}) {
  return (
    <div className="vl-nodes-filters">
      <SearchInput
        label={t("proxies.search")}
        placeholder={t("proxies.search")}
        value={filters.search}
        onChange={(e) => onChange({ ...filters, search: e.target.value })}
      />
      <Select
        label={t("proxies.regionFilter")}
        size="compact"
        value={filters.region}
        options={[
          { value: "all", label: t("proxies.allRegions") },
          ...regions.map(({ region, count }) => ({ value: region, label: `${regionLabel(t, region)} · ${count}` })),
        ]}
        onChange={(value) => onChange({ ...filters, region: value as NodeFilters["region"] })}
      />
      <Select
        label={t("proxies.sortOrder")}
        size="compact"
        value={filters.sort}
        options={[
          { value: "default", label: t("proxies.defaultOrder") },
          { value: "latency", label: t("proxies.latencyOrder") },
        ]}
        onChange={(value) => onChange({ ...filters, sort: value as NodeFilters["sort"] })}
      />
      <Select
        label={t("proxies.onlyAlive")}
        size="compact"
        value={filters.availability}
        options={[
          { value: "all", label: t("proxies.all") },
          { value: "alive", label: t("proxies.alive") },
        ]}
        onChange={(value) => onChange({ ...filters, availability: value as NodeFilters["availability"] })}
      />
      <span className="vl-nodes-results">
        {incomplete > 0 && `${t("proxies.incompleteCount", { n: incomplete })} · `}
        {`${shown} ${t("proxies.results")}`}
      </span>
    </div>
  );
}

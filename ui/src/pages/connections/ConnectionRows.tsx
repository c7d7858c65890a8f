// The rows of the Connections view: a connection of the list with its actions menu, a process of
// the applications view, and the heading row of each.
import { memo, useState, type KeyboardEvent, type MouseEvent } from "react";
import type { Lookup } from "../../i18n";
import type { ConnectionRow } from "../../ipc/client";
import { ButtonBase, NodeName, Popover } from "../../kit";
import { requestNavigation } from "../../shell/navigation";
import { nodeTextOnly } from "../../utils/flags";
import { formatBytes, formatElapsed } from "../../utils/format";
import { processAvatar, type ProcessGroup } from "./model";

/**
 * A process's letter on its colour. Its look comes from classes alone: an element with a style of
 * its own cannot share the computed style of its neighbours, and the list mounts many per frame.
 */
export function ProcessAvatar({ name, size }: { name: string; size: "row" | "group" }) {
  const { letter, pair } = processAvatar(name);
  return (
    <span className="vl-process-avatar" data-size={size} data-pair={pair} aria-hidden="true">
      {letter}
    </span>
  );
}

const isDirect = (chains: string) => chains === "DIRECT";

/** What a drawn row does, the same object for the page's whole life. */
export interface RowActions {
  click: (event: MouseEvent<HTMLDivElement>, row: ConnectionRow) => void;
  key: (event: KeyboardEvent<HTMLDivElement>, row: ConnectionRow) => void;
  close: (id: string) => void;
}

/**
 * A row's actions menu. Until its first use it is a plain button: the menu's machinery (its anchor,
 * focus and dismissal tracking) mounts on the first click, not for every row that scrolls into view.
 */
const RowMenu = memo(function RowMenu({
  id,
  process,
  t,
  actions,
}: {
  id: string;
  process: string;
  t: Lookup;
  actions: RowActions;
}) {
  const [used, setUsed] = useState(false);
  // A plain button with a look of its own: the kit's button, with its colour set and transitions,
  // costs a mounting row more than the rest of the row.
  const trigger = (
    <ButtonBase aria-label={t("col.actions")} className="vl-conn-menu" onClick={used ? undefined : () => setUsed(true)}>
      ⋯
    </ButtonBase>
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
              requestNavigation({ page: "profiles", control: "vl-process-rule", source: process });
            }}
          >
            {t("conn.rule")}
          </ButtonBase>
          <ButtonBase
            role="menuitem"
            className="vl-conn-close"
            disabled={!id}
            onClick={() => {
              close();
              actions.close(id);
            }}
          >
            {t("conn.close")}
          </ButtonBase>
        </div>
      )}
    </Popover>
  );
});

// The cells that cost most to draw depend on one text each: a payload that moves a row's counters
// and age leaves them as they are.
const ChainCell = memo(function ChainCell({ chains }: { chains: string }) {
  return (
    <span className="vl-conn-chain" data-direct={isDirect(chains) ? "" : undefined} title={chains}>
      <NodeName name={chains} />
    </span>
  );
});

const ProcessCell = memo(function ProcessCell({ process }: { process: string }) {
  return (
    <span className="vl-conn-process" title={process}>
      <ProcessAvatar name={process} size="row" />
      <span>{process}</span>
    </span>
  );
});

/**
 * One row of the list. A row whose connection did not change keeps its object from payload to
 * payload, so a scroll does not draw it again and a payload only moves its age.
 */
export const ConnectionListRow = memo(function ConnectionListRow({
  row,
  age,
  t,
  actions,
  plain = false,
}: {
  row: ConnectionRow;
  /** The row's age now: it moves on with every payload while the row object stays. */
  age: number | null;
  t: Lookup;
  actions: RowActions;
  /** Texts alone, while the list is flung: the chain's badge, the avatar and the menu wait for rest. */
  plain?: boolean;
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
      {plain ? (
        <span className="vl-conn-chain-plain" data-direct={isDirect(row.chains) ? "" : undefined}>
          {nodeTextOnly(row.chains)}
        </span>
      ) : (
        <span>
          <ChainCell chains={row.chains} />
        </span>
      )}
      {plain ? <span className="vl-conn-process-plain">{row.process}</span> : <ProcessCell process={row.process} />}
      <span className="vl-mono">{formatBytes(row.up)}</span>
      <span className="vl-mono">{formatBytes(row.down)}</span>
      <span className="vl-mono">{formatElapsed(age)}</span>
      <span>{!plain && <RowMenu id={row.id} process={row.process} t={t} actions={actions} />}</span>
    </div>
  );
});

function HeadingRow({ className, labels }: { className: string; labels: string[] }) {
  return (
    <div className={`vl-table-row ${className}`} role="row">
      {labels.map((label) => (
        <span key={label} className="vl-th" role="columnheader">
          {label}
        </span>
      ))}
    </div>
  );
}

export function ListHeading({ t }: { t: Lookup }) {
  const labels = [
    t("col.target"),
    t("col.rule"),
    t("col.chains"),
    t("col.process"),
    `↑ ${t("col.up")}`,
    `↓ ${t("col.down")}`,
  ];
  return <HeadingRow className="vl-conn-row" labels={[...labels, t("col.elapsed"), t("col.actions")]} />;
}

export function AppsHeading({ t }: { t: Lookup }) {
  const labels = [t("col.process"), t("conn.connCount"), `↑ ${t("col.up")}`, `↓ ${t("col.down")}`, t("col.elapsed")];
  return <HeadingRow className="vl-conn-app-row" labels={labels} />;
}

/** One process of the applications view; choosing it lists its connections. */
export function ProcessGroupRow({
  group,
  t,
  onInspect,
}: {
  group: ProcessGroup;
  t: Lookup;
  onInspect: (process: string) => void;
}) {
  return (
    <div
      className="vl-table-row vl-conn-app-row"
      role="row"
      tabIndex={0}
      title={t("conn.inspectHint")}
      onClick={() => onInspect(group.process)}
      onKeyDown={(e) => {
        if (e.key !== "Enter" && e.key !== " ") return;
        e.preventDefault();
        onInspect(group.process);
      }}
    >
      <span className="vl-conn-process">
        <ProcessAvatar name={group.process} size="group" />
        <span>{group.process || t("conn.unknownProcess")}</span>
      </span>
      <span className="vl-mono">{group.count}</span>
      <span className="vl-mono">{formatBytes(group.up)}</span>
      <span className="vl-mono">{formatBytes(group.down)}</span>
      <span className="vl-mono">{formatElapsed(group.elapsed)}</span>
    </div>
  );
}

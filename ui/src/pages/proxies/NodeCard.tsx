// One node of the workspace's list: its choice, kind, delay (or test state) and a one-node test.
// A card takes only what it shows, so that a choice or a test answer redraws the cards it changes
// and not every card of a large group.
import { memo } from "react";
import type { TestResult } from "../../hooks/proxyGroups/delayRuns";
import type { Lookup } from "../../i18n";
import type { ProxyNode } from "../../ipc/client";
import { IconAction, NodeName } from "../../kit";
import { nodePlainText } from "../../utils/flags";
import { cardDelayText, cardDetail, delayTone, displayedDelay, groupKindLabel } from "./model";

const formatTime = (ms: number) => (ms > 0 ? new Date(ms).toLocaleString() : "");

export interface NodeCardProps {
  t: Lookup;
  /** The kind of the group the node belongs to. */
  groupKind: string;
  node: ProxyNode;
  /** Whether the node is the group's current choice. */
  current: boolean;
  /** Whether a choice of this node is under way. */
  choosing: boolean;
  result: TestResult | undefined;
  testing: boolean;
  busy: boolean;
  /** Chooses the node; the caller ignores a choice while another is under way. */
  onSelect: (node: string) => void;
  onTest: (node: string) => void;
}

export const NodeCard = memo(function NodeCard({
  t,
  groupKind,
  node,
  current,
  choosing,
  result,
  testing,
  busy,
  onSelect,
  onTest,
}: NodeCardProps) {
  const delay = displayedDelay(result, node.delay_ms);
  const text = cardDelayText(t, result, node.delay_ms, testing);
  const kind = groupKindLabel(t, node.kind);
  const title = `${groupKind === "URLTest" ? t("proxies.pinHint") : kind}\n${cardDetail(t, result, text, formatTime)}`;
  const select = () => onSelect(node.name);
  return (
    <div
      role="button"
      tabIndex={0}
      className="vl-node-card"
      data-current={current ? "" : undefined}
      data-selecting={choosing ? "" : undefined}
      data-node={node.name}
      aria-pressed={current}
      title={title}
      onClick={select}
      onKeyDown={(event) => {
        if (event.target !== event.currentTarget) return;
        if (event.key === "Enter" || event.key === " ") {
          event.preventDefault();
          select();
        }
      }}
    >
      <span className="vl-node-check" aria-hidden>
        {current ? "✓" : ""}
      </span>
      <span className="vl-node-name">
        <NodeName name={node.name} />
      </span>
      <span className="vl-node-kind">{kind}</span>
      <span className="vl-node-delay" data-tone={testing ? "faint" : delayTone(delay)} title={t("proxies.delayHint")}>
        <span className={`vl-dot vl-delay-${testing ? "faint" : delayTone(delay)}`} />
        {text}
      </span>
      <IconAction
        icon="bolt"
        label={`${t("proxies.testNode")} ${nodePlainText(node.name)}`}
        disabled={testing || busy}
        onClick={(event) => {
          event.stopPropagation();
          onTest(node.name);
        }}
      />
    </div>
  );
});

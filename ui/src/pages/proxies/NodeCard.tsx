// One node of the workspace's list: its choice, kind, delay (or test state) and a one-node test.
import type { Lookup } from "../../i18n";
import type { ProxyGroup, ProxyNode } from "../../ipc/client";
import { IconAction, NodeName } from "../../kit";
import { nodePlainText } from "../../utils/flags";
import { cardDelayText, cardDetail, delayTone, displayedDelay, groupKindLabel, type TestResult } from "./model";

const formatTime = (ms: number) => (ms > 0 ? new Date(ms).toLocaleString() : "");

export function NodeCard({
  t,
  group,
  node,
  result,
  testing,
  busy,
  selecting,
  onSelect,
  onTest,
}: {
  t: Lookup;
  group: ProxyGroup;
  node: ProxyNode;
  result: TestResult | undefined;
  testing: boolean;
  busy: boolean;
  selecting: string | null;
  onSelect: (node: string) => void;
  onTest: (node: string) => void;
}) {
  const current = group.now === node.name;
  const delay = displayedDelay(result, node.delay_ms);
  const text = cardDelayText(t, result, node.delay_ms, testing);
  const kind = groupKindLabel(t, node.kind);
  const title = `${group.kind === "URLTest" ? t("proxies.pinHint") : kind}\n${cardDetail(t, result, text, formatTime)}`;
  const select = () => {
    if (selecting === null) onSelect(node.name);
  };
  return (
    <div
      role="button"
      tabIndex={0}
      className="vl-node-card"
      data-current={current ? "" : undefined}
      data-selecting={selecting === `${group.name}:${node.name}` ? "" : undefined}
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
}

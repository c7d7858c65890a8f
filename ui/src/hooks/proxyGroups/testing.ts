// Test support: the test snapshot's reply as the native side writes it, from whole groups.
import type { NodeDelayContext, ProxiesTestSnapshot, ProxyGroup, ProxyNode } from "../../ipc/client";

/** Each node once, by name (the first one given), the groups' members as indices into the nodes. */
export function snapshotReply({
  context,
  groups,
}: {
  context: NodeDelayContext;
  groups: readonly ProxyGroup[];
}): ProxiesTestSnapshot {
  const nodes: ProxyNode[] = [];
  const at = new Map<string, number>();
  const index = (n: ProxyNode) => {
    let i = at.get(n.name);
    if (i === undefined) {
      i = nodes.push({ ...n }) - 1;
      at.set(n.name, i);
    }
    return i;
  };
  return {
    context,
    nodes,
    groups: groups.map(({ name, kind, now, fixed, nodes: members }) => ({
      name,
      kind,
      now,
      fixed,
      members: members.map(index),
    })),
  };
}

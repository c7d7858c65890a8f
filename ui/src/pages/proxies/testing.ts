// Test support: the test snapshot's reply as the native side writes it, from whole groups.
import type { NodeDelayContext, ProxiesTestSnapshot, ProxyGroup, ProxyNodeRow } from "../../ipc/client";

/** Each node once (a name with other values gets a row of its own), the groups by index into the nodes. */
export function snapshotReply({ context, groups }: { context: NodeDelayContext; groups: readonly ProxyGroup[] }): ProxiesTestSnapshot {
  const nodes: ProxyNodeRow[] = [];
  const rows = new Map<string, number>();
  const index = (n: ProxyGroup["nodes"][number]) => {
    const key = JSON.stringify([n.name, n.kind, n.alive, n.delay_ms]);
    let at = rows.get(key);
    if (at === undefined) {
      at = nodes.push([n.name, n.kind, n.alive, n.delay_ms]) - 1;
      rows.set(key, at);
    }
    return at;
  };
  return {
    context,
    nodes,
    groups: groups.map(({ name, kind, now, fixed, nodes: members }) => ({ name, kind, now, fixed, members: members.map(index) })),
  };
}

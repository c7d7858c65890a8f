// The proxy groups as the page holds them: built from the native side's table, and one group's
// choice taken from a selection's answer.
import type { GroupSelection, ProxyGroup, ProxyGroupTable, ProxyNode } from "../../ipc/client";

/**
 * The groups of the native side's table, each node one object shared by every group that lists it
 * (GLOBAL lists them all again). A member index outside the table is left out.
 */
export function groupsOfTable(table: ProxyGroupTable): ProxyGroup[] {
  const { nodes } = table;
  return table.groups.map(({ name, kind, now, fixed, members }) => {
    const listed: ProxyNode[] = [];
    for (const i of members) {
      const n = nodes[i];
      if (n !== undefined) listed.push(n);
    }
    return { name, kind, now, fixed, nodes: listed };
  });
}

/**
 * The groups with one group's choice taken from a selection's answer. The other groups, and the
 * chosen group's members, stay the same objects, so that nothing derived from them is rebuilt;
 * null when the group is not among them (the page then reads everything again).
 */
export function withGroupSelection(groups: readonly ProxyGroup[], selection: GroupSelection): ProxyGroup[] | null {
  const at = groups.findIndex((g) => g.name === selection.name);
  if (at < 0) return null;
  const next = [...groups];
  next[at] = { ...groups[at]!, kind: selection.kind, now: selection.now, fixed: selection.fixed };
  return next;
}

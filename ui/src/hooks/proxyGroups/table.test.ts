import { describe, expect, it } from "vitest";
import { groupsOfTable } from "./table";

const node = (name: string, delay: number | null, alive = true) => ({ name, kind: "Trojan", alive, delay_ms: delay });

describe("groupsOfTable", () => {
  const a = node("🇭🇰 A", 80),
    b = node("B", null, false);

  it("gives the groups their members, each node one object shared by every group that lists it", () => {
    const groups = groupsOfTable({
      nodes: [a, b],
      groups: [
        { name: "Proxy", kind: "Selector", now: "B", fixed: null, members: [0, 1] },
        { name: "Empty", kind: "Selector", now: null, fixed: null, members: [] },
        { name: "GLOBAL", kind: "Selector", now: "Proxy", fixed: "🇭🇰 A", members: [1, 0, 0] },
      ],
    });
    expect(groups).toEqual([
      { name: "Proxy", kind: "Selector", now: "B", fixed: null, nodes: [a, b] },
      { name: "Empty", kind: "Selector", now: null, fixed: null, nodes: [] },
      { name: "GLOBAL", kind: "Selector", now: "Proxy", fixed: "🇭🇰 A", nodes: [b, a, a] },
    ]);
    expect(groups[2]!.nodes[1]).toBe(groups[0]!.nodes[0]);
    expect(groups[2]!.nodes[2]).toBe(groups[0]!.nodes[0]);
    expect(groups[2]!.nodes[0]).toBe(groups[0]!.nodes[1]);
  });

  it("leaves out a member index outside the table", () => {
    const groups = groupsOfTable({
      nodes: [a],
      groups: [{ name: "G", kind: "Selector", now: null, fixed: null, members: [1, 0, -1, 0.5] }],
    });
    expect(groups[0]!.nodes).toEqual([a]);
  });
});

import { describe, expect, it } from "vitest";
import { notice } from "./fixtures";
import { asSnapshot, historyCounts, historyRows, type HistoryFilter, type Notice } from "./model";
import { panelPlacement } from "./NotificationHistoryButton";

// Native order is newest first by push; the panel orders by its own rules.
const history: Notice[] = [
  notice({ id: "ok-new", kind: "success", updatedAt: 900, readAt: 950 }),
  notice({ id: "run", kind: "progress", updatedAt: 800 }),
  notice({ id: "warn-old", kind: "warning", updatedAt: 100 }),
  notice({ id: "fixed", kind: "error", updatedAt: 700, resolvedAt: 700, readAt: 700 }),
  notice({ id: "err-new", kind: "error", updatedAt: 600 }),
  notice({ id: "info-created", kind: "info", updatedAt: 0, createdAt: 1000 }),
];

describe("history rows", () => {
  it.each<[HistoryFilter, string[]]>([
    ["all", ["err-new", "warn-old", "info-created", "ok-new", "run", "fixed"]],
    ["pending", ["err-new", "warn-old"]],
  ])("under %s: %j", (filter, ids) => {
    expect(historyRows(history, filter).map((n) => n.id)).toEqual(ids);
  });

  it("count unread (never a running one), open problems and completed notices", () => {
    expect(historyCounts(history)).toEqual({ unread: 3, pending: 2, completed: 3 });
    expect(historyCounts([])).toEqual({ unread: 0, pending: 0, completed: 0 });
  });

  it("keep the native order of the snapshot untouched", () => {
    const before = history.map((n) => n.id);
    historyRows(history, "all");
    expect(history.map((n) => n.id)).toEqual(before);
  });
});

describe("snapshot reading", () => {
  it("takes a JSON text, drops notices without id or with an unknown kind, and unknown actions", () => {
    const text = JSON.stringify({
      revision: 4,
      active: [{ id: "a", kind: "error", actions: ["logs", "reboot"], title: 7 }],
      history: [
        { id: "", kind: "info" },
        { id: "b", kind: "notice" },
        { id: "c", kind: "info" },
      ],
      navigateTo: '{"page":"logs"}',
    });
    const s = asSnapshot(text)!;
    expect(s.revision).toBe(4);
    expect(s.active).toEqual([
      notice({ id: "a", kind: "error", actions: ["logs"], count: 0, createdAt: 0, updatedAt: 0 }),
    ]);
    expect(s.history.map((n) => n.id)).toEqual(["c"]);
    expect(s.navigateTo).toBe('{"page":"logs"}');
    expect(asSnapshot({ active: [] })).toBeNull();
  });
});

describe("history panel placement", () => {
  it.each<
    [string, { bottom: number; right: number }, number, number, { top: number; right: number; maxHeight: number }]
  >([
    [
      "below and right-aligned to the bell",
      { bottom: 40, right: 1180 },
      1200,
      900,
      { top: 48, right: 20, maxHeight: 590 },
    ],
    [
      "at least 16 px from the window edge",
      { bottom: 40, right: 1195 },
      1200,
      900,
      { top: 48, right: 16, maxHeight: 590 },
    ],
    ["12 px clear of the bottom", { bottom: 40, right: 780 }, 800, 500, { top: 48, right: 20, maxHeight: 440 }],
    ["never lower than 120 px", { bottom: 40, right: 780 }, 800, 150, { top: 48, right: 20, maxHeight: 120 }],
  ])("%s", (_, bell, width, height, placement) => {
    expect(panelPlacement(bell, width, height)).toEqual(placement);
  });
});

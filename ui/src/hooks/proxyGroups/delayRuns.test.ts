import { describe, expect, it } from "vitest";
import type { NodeDelayResult } from "../../ipc/client";
import { localResult, runDelayTestPool } from "./delayRuns";

describe("runDelayTestPool", () => {
  const answer = (cls: NodeDelayResult["class"]): NodeDelayResult => ({ ...localResult(cls, null) });

  it("stops at a cancelled answer without recording it, and at the deadline", async () => {
    const recorded: string[] = [];
    const names = Array.from({ length: 30 }, (_, i) => `n${i}`);
    const stopped = await runDelayTestPool(names, {
      request: async (n) => answer(n === "n12" ? "cancelled" : "ok"),
      record: (n) => recorded.push(n),
      alive: () => true,
      now: () => 0,
      deadline: 1,
    });
    expect(stopped).toBe(true);
    expect(recorded).not.toContain("n12");
    expect(recorded.length).toBeLessThan(30);

    let clock = 0;
    recorded.length = 0;
    const late = await runDelayTestPool(names, {
      request: async () => {
        clock += 1;
        return answer("ok");
      },
      record: (n) => recorded.push(n),
      alive: () => true,
      now: () => clock,
      deadline: 15,
    });
    expect(late).toBe(false);
    expect(recorded.length).toBeGreaterThanOrEqual(15);
    expect(recorded.length).toBeLessThan(30);
  });
});

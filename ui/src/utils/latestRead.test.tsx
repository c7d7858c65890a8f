import { act, renderHook } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { deferred, type Deferred } from "../ipc/testing";
import { useLatestRead } from "./latestRead";

// A read is started, answered or failed by its index; the view can be left, the pending reads dropped,
// or the view rendered again with callbacks of another name. Last column: the reads whose answer was applied,
// as their promises tell.
type Step =
  | ["read", number]
  | ["answer", number, string]
  | ["fail", number, string]
  | ["unmount"]
  | ["drop"]
  | ["rerender", string];

const CASES: [string, Step[], string[], number[]][] = [
  [
    "a single read applies its answer",
    [
      ["read", 0],
      ["answer", 0, "one"],
    ],
    ["A apply one"],
    [0],
  ],
  [
    "an older read answering after the newest is dropped",
    [
      ["read", 0],
      ["read", 1],
      ["answer", 1, "new"],
      ["answer", 0, "old"],
    ],
    ["A apply new"],
    [1],
  ],
  [
    "an older read answering before the newest is dropped",
    [
      ["read", 0],
      ["read", 1],
      ["answer", 0, "old"],
      ["answer", 1, "new"],
    ],
    ["A apply new"],
    [1],
  ],
  [
    "an older read's late failure is dropped",
    [
      ["read", 0],
      ["read", 1],
      ["answer", 1, "new"],
      ["fail", 0, "lost"],
    ],
    ["A apply new"],
    [1],
  ],
  [
    "the newest read's failure is handed on, an older answer is not",
    [
      ["read", 0],
      ["read", 1],
      ["fail", 1, "lost"],
      ["answer", 0, "old"],
    ],
    ["A fail lost"],
    [],
  ],
  ["a read pending at unmount is dropped", [["read", 0], ["unmount"], ["answer", 0, "old"]], [], []],
  ["a read started after unmount is dropped", [["unmount"], ["read", 0], ["fail", 0, "lost"]], [], []],
  [
    "drop discards the pending reads; a read after it applies",
    [["read", 0], ["drop"], ["answer", 0, "old"], ["read", 1], ["answer", 1, "new"]],
    ["A apply new"],
    [1],
  ],
  [
    "a pending read answers to the callbacks of the latest render",
    [
      ["read", 0],
      ["rerender", "B"],
      ["answer", 0, "one"],
    ],
    ["B apply one"],
    [0],
  ],
];

describe("useLatestRead", () => {
  it.each(CASES)("%s", async (_name, steps, expected, applied) => {
    const seen: string[] = [];
    const pending: Deferred<string>[] = [];
    const { result, rerender, unmount } = renderHook(
      ({ name }) =>
        useLatestRead(
          () => {
            const d = deferred<string>();
            pending.push(d);
            return d.promise;
          },
          (value) => void seen.push(`${name} apply ${value}`),
          (error) => void seen.push(`${name} fail ${(error as Error).message}`),
        ),
      { initialProps: { name: "A" } },
    );
    const first = result.current;
    const reads: Promise<boolean>[] = [];
    for (const step of steps) {
      await act(async () => {
        switch (step[0]) {
          case "read":
            reads[step[1]] = result.current.read();
            break;
          case "answer":
            pending[step[1]]!.resolve(step[2]);
            await reads[step[1]];
            break;
          case "fail":
            pending[step[1]]!.reject(new Error(step[2]));
            await reads[step[1]];
            break;
          case "unmount":
            unmount();
            break;
          case "drop":
            result.current.drop();
            break;
          case "rerender":
            rerender({ name: step[1] });
            break;
        }
      });
    }
    expect(seen).toEqual(expected);
    const told = await Promise.all(reads);
    expect(told.flatMap((ok, i) => (ok ? [i] : []))).toEqual(applied);
    // The functions stay the same across renders, so that effects depending on them do not run again.
    expect(result.current.read).toBe(first.read);
    expect(result.current.drop).toBe(first.drop);
  });

  it("tells whether the view is mounted, and hands a failing apply to fail", async () => {
    const seen: string[] = [];
    const { result, unmount } = renderHook(() =>
      useLatestRead(
        () => Promise.resolve("x"),
        () => {
          throw new Error("bad answer");
        },
        (error) => void seen.push((error as Error).message),
      ),
    );
    expect(result.current.mounted.current).toBe(true);
    let applied = true;
    await act(async () => {
      applied = await result.current.read();
    });
    expect([seen, applied]).toEqual([["bad answer"], false]);
    unmount();
    expect(result.current.mounted.current).toBe(false);
  });
});

import { renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, installFakeShell, type FakeShell } from "../ipc/testing";
import { CopyFeedback } from "./copy";
import { releaseSubscription, subscriptionCleanup } from "./subscriptions";
import { GenerationTracker, SingleTimer, useIntervalRunner } from "./timers";

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell();
  shell.handle("notification_publish", () => "id");
});
afterEach(() => {
  shell.remove();
  vi.useRealTimers();
});
const flush = () => new Promise((r) => setTimeout(r, 0));

describe("CopyFeedback", () => {
  it("marks the latest key, and unmarks it 1500 ms after the last success", async () => {
    vi.useFakeTimers();
    const written: string[] = [];
    const f = new CopyFeedback("logs-copy", undefined, async (t) => void written.push(t));
    await f.copy("a", () => "A");
    await vi.advanceTimersByTimeAsync(1000);
    await f.copy("b", async () => "B");
    expect([f.copied, written]).toEqual(["b", ["A", "B"]]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(f.copied).toBe("b");
    await vi.advanceTimersByTimeAsync(500);
    expect(f.copied).toBeNull();
  });

  it("leaves nothing marked when cleared before the clipboard write completes", async () => {
    const write = deferred<void>();
    const f = new CopyFeedback("logs-copy", undefined, () => write.promise);
    const running = f.copy("a", () => "A");
    await flush();
    f.clear();
    write.resolve();
    await running;
    expect(f.copied).toBeNull();
  });

  it("reports a failing producer once, as an error notice of its source", async () => {
    const f = new CopyFeedback("connection-copy", undefined, async () => {});
    await f.copy("a", () => {
      throw new Error("no text");
    });
    await flush();
    expect(f.copied).toBeNull();
    expect(shell.callsOf("notification_publish").map((a) => a.notice)).toMatchObject([
      { kind: "error", details: "no text", source: "connection-copy", operationId: "connection-copy", actions: [] },
    ]);
  });

  it("drops a failure that arrives after clear", async () => {
    const text = deferred<string>();
    const f = new CopyFeedback("logs-copy", undefined, async () => {});
    const running = f.copy("a", () => text.promise);
    f.clear();
    text.reject(new Error("late"));
    await running;
    await flush();
    expect(shell.callsOf("notification_publish")).toHaveLength(0);
  });
});

describe("subscription release", () => {
  it("releases a registration that completes after its view went away", async () => {
    const registration = deferred<() => void>();
    const release = vi.fn();
    const teardown = subscriptionCleanup(registration.promise);
    teardown();
    expect(release).not.toHaveBeenCalled();
    registration.resolve(release);
    await flush();
    expect(release).toHaveBeenCalledTimes(1);
  });

  it("ignores a failed registration and a failing release", async () => {
    const failed = Promise.reject(new Error("listen refused"));
    subscriptionCleanup(failed)();
    releaseSubscription(Promise.resolve(() => Promise.reject(new Error("gone"))));
    releaseSubscription(
      Promise.resolve(() => {
        throw new Error("gone");
      }),
    );
    // An unhandled rejection would fail the run.
    await flush();
  });
});

describe("timers", () => {
  it("SingleTimer keeps only the latest schedule", () => {
    vi.useFakeTimers();
    const timer = new SingleTimer();
    const first = vi.fn();
    const second = vi.fn();
    timer.schedule(first, 100);
    timer.schedule(second, 100);
    vi.advanceTimersByTime(100);
    expect([first.mock.calls.length, second.mock.calls.length]).toEqual([0, 1]);
    timer.schedule(first, 100);
    timer.cancel();
    vi.advanceTimersByTime(200);
    expect(first).not.toHaveBeenCalled();
  });

  it("the interval runner calls the newest callback without restarting its period, and stops with its owner", () => {
    vi.useFakeTimers();
    const a = vi.fn();
    const b = vi.fn();
    const { rerender, unmount } = renderHook(({ cb }) => useIntervalRunner(cb, 1000), { initialProps: { cb: a } });
    vi.advanceTimersByTime(600);
    rerender({ cb: b });
    vi.advanceTimersByTime(400);
    expect([a.mock.calls.length, b.mock.calls.length]).toEqual([0, 1]);
    unmount();
    vi.advanceTimersByTime(5000);
    expect(b).toHaveBeenCalledTimes(1);
  });

  it("GenerationTracker makes in-flight results stale per key", () => {
    const g = new GenerationTracker();
    expect(g.begin("load")).toBe(1);
    expect(g.invalidate("load")).toBe(2);
    expect(g.current("load", 1)).toBe(false);
    expect(g.current("load", 2)).toBe(true);
    const a = g.begin("a");
    g.begin("b");
    expect(g.current("a", a)).toBe(true);
  });
});

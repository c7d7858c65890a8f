import { act, cleanup, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, installFakeShell, type Deferred, type FakeShell } from "../ipc/testing";
import { mountFrame, settle, shows, view } from "./frameTesting";
import { requestNavigation } from "./navigation";

vi.mock("../pages/home/Overview", () => ({ Overview: () => <section className="overview-stand-in" /> }));

let shell: FakeShell;
let hold: Deferred<void>;
let App: typeof import("./App").App;
let NotificationProvider: typeof import("../notices/NotificationProvider").NotificationProvider;

beforeEach(async () => {
  shell = installFakeShell();
  shell.handle("notification_snapshot", () => ({ revision: 0, active: [], history: [], navigateTo: null }));
  shell.handle("get_ui_settings", () => ({ theme: "light", lang: "en" }));
  shell.handle("plugin:app|version", () => "0.15.8");
  shell.handle("core_status", () => ({ state: "Stopped" }));
  shell.handle("list_profiles", () => []);
  shell.handle("active_profile_id", () => null);
  // The Logs page's module stands for the script chunk of any page: it arrives when the test lets
  // it through. Each test loads the frame afresh, so that no page has been loaded before.
  hold = deferred<void>();
  const arrival = hold.promise;
  vi.resetModules();
  vi.doMock("../pages/logs/Logs", async () => {
    await arrival;
    return {
      Logs: () => (
        <section className="vl-logs-page">
          <input id="vl-log-search" aria-label="search" />
        </section>
      ),
    };
  });
  ({ App } = await import("./App"));
  ({ NotificationProvider } = await import("../notices/NotificationProvider"));
});
afterEach(() => {
  cleanup();
  shell.remove();
  history.replaceState(null, "", "/");
});

const mount = (search = "") => mountFrame(App, NotificationProvider, search);

describe("pages that load when first shown", () => {
  it("keep the page before on screen until the new one is there, then focus the requested control in it", async () => {
    await mount();
    act(() => requestNavigation({ page: "logs", control: "vl-log-search" }));
    await settle();
    // Nothing of the frame moves while the page loads: same page, no tab bar yet, no blank paper.
    expect(view()).toBe("vl-view-home");
    expect(document.querySelector(".overview-stand-in")).not.toBeNull();
    expect(screen.queryAllByRole("tab")).toEqual([]);

    await act(async () => hold.resolve());
    await shows("logs");
    expect(screen.getByRole("tab", { selected: true }).textContent).toBe("Logs");
    await settle();
    expect(document.activeElement).toBe(document.getElementById("vl-log-search"));
  });

  it("as the start page, release the boot skeleton at once and take a request made while they load", async () => {
    const ready = vi.fn();
    window.addEventListener("vl:boot-ready", ready);
    try {
      await mount("?goto=logs");
      expect(ready).toHaveBeenCalledTimes(1);
      expect([view(), document.querySelector(".vl-page-content")!.childElementCount]).toEqual(["vl-view-logs", 0]);

      act(() => requestNavigation({ page: "logs", control: "vl-log-search" }));
      await settle();
      await act(async () => hold.resolve());
      await shows("logs");
      await settle();
      expect(document.activeElement).toBe(document.getElementById("vl-log-search"));
    } finally {
      window.removeEventListener("vl:boot-ready", ready);
    }
  });
});

import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { lookup, setLanguage } from "../../i18n";
import { deferred, installFakeShell, type FakeShell } from "../../ipc/testing";
import { FIRST_CONNECTION_KEY, fileStem, formatAge, formatAmount, usageShare, type Profile } from "./model";
import { ProfileSwitcher } from "./ProfileSwitcher";
import { SourcesView } from "./SourcesView";

let shell: FakeShell;
let profiles: Profile[];
let active: string | null;

const remote: Profile = {
  id: "r1",
  name: "Office",
  kind: "remote",
  url: "https://sub.example/list.yaml",
  traffic: { upload: 512, download: 1024, total: 3072 },
  update_interval_min: 360,
  override_ids: [],
  last_updated: 1_700_000_000,
};
const local: Profile = {
  id: "l1",
  name: "Home",
  kind: "local",
  traffic: { upload: 0, download: 0, total: 0 },
  update_interval_min: 0,
  override_ids: [],
  last_updated: 1_700_000_000,
};

function inspection(status: string, count = 0) {
  return { engine: "mihomo", tested_version: "v", status, node_count: count, protocols: [], capabilities: [] };
}

beforeEach(() => {
  vi.useFakeTimers();
  shell = installFakeShell();
  profiles = [];
  active = null;
  shell.handle("list_profiles", () => profiles);
  shell.handle("active_profile_id", () => active);
  shell.handle("profile_statuses", () =>
    profiles.map((p) => ({
      id: p.id,
      last_success: null,
      next_update: null,
      retry: false,
      failure: null,
      failure_at: null,
      using_previous: false,
      changes: null,
    })),
  );
  shell.handle("notification_publish", () => "n");
  shell.handle("notification_resolve", () => null);
  shell.handle("core_binary_info_for", () => ({ path: "", source: "builtin", version: "v1.19.32" }));
  shell.handle("inspect_profile_import", ({ content }) =>
    inspection(String(content).trim() === "" ? "empty" : String(content).includes("ok") ? "compatible" : "invalid", 2),
  );
  shell.handle("check_profile_import", () => null);
  window.localStorage.clear();
  setLanguage("en");
});
afterEach(() => {
  cleanup();
  shell.remove();
  vi.useRealTimers();
  setLanguage("zh");
});

const settle = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));
const published = () => shell.callsOf("notification_publish").map((a) => a.notice as Record<string, unknown>);

async function mountSources(request: Parameters<typeof SourcesView>[0]["navigationRequest"] = null) {
  const clear = vi.fn();
  render(<SourcesView focusProfileId={undefined} navigationRequest={request} onClearNavigation={clear} />);
  await settle();
  return clear;
}

async function openImport() {
  fireEvent.click(screen.getAllByRole("button", { name: "Add subscription" })[0]!);
  await settle();
}

const importButton = () => screen.getByRole("button", { name: /Import$/ });

describe("formatting of the sources view", () => {
  it("shows byte amounts, usage shares, ages and file stems as the card does", () => {
    expect([formatAmount(1536), formatAmount(0), formatAmount(512), formatAmount(1024 ** 5 * 3)]).toEqual([
      "1.5 KB",
      "0 B",
      "512.0 B",
      "3072.0 TB",
    ]);
    expect(usageShare({ upload: 1, download: 2, total: 0 })).toBeNull();
    expect(usageShare({ upload: 5, download: 10, total: 10 })).toBe(100);
    const now = 1_700_000_000_000;
    expect([
      formatAge(lookup, 0, now),
      formatAge(lookup, now / 1000 - 30, now),
      formatAge(lookup, now / 1000 - 150, now),
      formatAge(lookup, now / 1000 - 7300, now),
    ]).toEqual(["—", "just now", "2 min ago", "2 h ago"]);
    expect([fileStem("nodes.tar.yaml"), fileStem(".yaml"), fileStem("plain")]).toEqual(["nodes.tar", "", "plain"]);
  });
});

describe("import dialog", () => {
  it("keeps the import button off until the inspection of the current text allows it", async () => {
    await mountSources();
    await openImport();
    const box = screen.getByLabelText("Subscription URL or share links");
    fireEvent.change(box, { target: { value: "  ok text\n" } });
    await settle(100);
    expect((importButton() as HTMLButtonElement).disabled).toBe(true);
    await settle(300);
    expect(shell.callsOf("inspect_profile_import").at(-1)).toEqual({ content: "  ok text\n" }); // untrimmed
    expect((importButton() as HTMLButtonElement).disabled).toBe(false);
    expect(
      screen.getByText("Current configuration preflight passed · 2 nodes. Connectivity has not been tested."),
    ).toBeTruthy();
    // A new text clears the flag at once; an invalid one keeps it cleared.
    fireEvent.change(box, { target: { value: "garbage" } });
    expect((importButton() as HTMLButtonElement).disabled).toBe(true);
    await settle(400);
    expect((importButton() as HTMLButtonElement).disabled).toBe(true);
    // An engine change checks the same text again.
    const before = shell.callsOf("inspect_profile_import").length;
    act(() => shell.emit("engine://changed", "singbox"));
    await settle(400);
    expect(shell.callsOf("inspect_profile_import").length).toBe(before + 1);
  });

  it("allows the import only once the import's own check passed, and says why it refuses", async () => {
    const refusal = "Profile is incompatible with current mihomo settings and was not imported";
    const full = deferred<null>();
    shell.handle("check_profile_import", ({ content }) => {
      if (content === "ok text") return full.promise;
      throw refusal;
    });
    await mountSources();
    await openImport();
    const box = screen.getByLabelText("Subscription URL or share links");
    fireEvent.change(box, { target: { value: "ok text" } });
    await settle(400);
    // The quick inspection passed; the full check still runs.
    expect(shell.callsOf("check_profile_import")).toEqual([{ content: "ok text" }]);
    expect((importButton() as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("Checking locally…")).toBeTruthy();
    full.resolve(null);
    await settle();
    expect((importButton() as HTMLButtonElement).disabled).toBe(false);

    fireEvent.change(box, { target: { value: "ok but refused" } });
    await settle(400);
    expect((importButton() as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByRole("alert").textContent).toBe(refusal);
    expect(screen.getByText(/cannot preserve this configuration/)).toBeTruthy();
  });

  it("a full check of an earlier text answering late does not allow importing the current one", async () => {
    const earlier = deferred<null>();
    shell.handle("check_profile_import", ({ content }) => (content === "ok one" ? earlier.promise : null));
    shell.handle("inspect_profile_import", ({ content }) =>
      inspection(content === "ok one" ? "compatible" : String(content) === "" ? "empty" : "invalid", 1),
    );
    await mountSources();
    await openImport();
    const box = screen.getByLabelText("Subscription URL or share links");
    fireEvent.change(box, { target: { value: "ok one" } });
    await settle(400);
    fireEvent.change(box, { target: { value: "garbage" } });
    earlier.resolve(null);
    await settle(400);
    expect((importButton() as HTMLButtonElement).disabled).toBe(true);
  });

  it("an inspection of an earlier text answering late does not allow importing the current one", async () => {
    const earlier = deferred<ReturnType<typeof inspection>>();
    shell.handle("inspect_profile_import", ({ content }) =>
      content === "ok text" ? earlier.promise : inspection("invalid"),
    );
    await mountSources();
    await openImport();
    const box = screen.getByLabelText("Subscription URL or share links");
    fireEvent.change(box, { target: { value: "ok text" } });
    await settle(400);
    fireEvent.change(box, { target: { value: "garbage" } });
    await settle(400);
    earlier.resolve(inspection("compatible", 2));
    await settle();
    expect(shell.callsOf("inspect_profile_import")).toEqual([
      { content: "" },
      { content: "ok text" },
      { content: "garbage" },
    ]);
    expect((importButton() as HTMLButtonElement).disabled).toBe(true);
  });

  it("imports the first profile with the continue-setup offer and marks the first connection", async () => {
    shell.handle("import_profile_url", () => {
      profiles = [remote];
      active = "r1";
      return remote;
    });
    const switched = vi.fn();
    window.addEventListener("vl:profile-switched", switched);
    await mountSources();
    await openImport();
    fireEvent.change(screen.getByLabelText("Subscription URL or share links"), {
      target: { value: " https://sub.example/ok " },
    });
    await settle(400);
    fireEvent.click(importButton());
    await settle();
    expect(shell.callsOf("import_profile_url")).toEqual([{ url: "https://sub.example/ok", name: null }]);
    const success = published().find((n) => n.kind === "success");
    expect(success).toMatchObject({
      source: "profile-import-0",
      description: "Subscription imported",
      actions: ["continueSetup"],
    });
    expect(window.localStorage.getItem(FIRST_CONNECTION_KEY)).toBe("pending");
    expect(switched).toHaveBeenCalledTimes(1);
    // The dialog closed and the list shows the profile.
    expect(screen.queryByLabelText("Subscription URL or share links")).toBeNull();
    expect(screen.getAllByText("Office").length).toBeGreaterThan(0);
    window.removeEventListener("vl:profile-switched", switched);
  });

  it("empties the box after an import only when it still holds the imported text", async () => {
    let reply = deferred<Profile>();
    shell.handle("import_profile_url", () => reply.promise);
    await mountSources();
    const box = () => screen.getByLabelText<HTMLTextAreaElement>("Subscription URL or share links");
    const importText = async (text: string) => {
      await openImport();
      fireEvent.change(box(), { target: { value: text } });
      await settle(400);
      fireEvent.click(importButton());
      await settle();
    };

    // Pasted while the import runs: the late end of the import keeps it.
    await importText("https://sub.example/ok");
    fireEvent.change(box(), { target: { value: "https://sub.example/ok-too" } });
    profiles = [remote];
    reply.resolve(remote);
    await settle(400);
    expect(screen.queryByLabelText("Subscription URL or share links")).toBeNull();
    await openImport();
    expect(box().value).toBe("https://sub.example/ok-too");

    // Untouched while it ran: the box is emptied for the next import.
    reply = deferred<Profile>();
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    await settle(400);
    await importText("https://sub.example/ok-three");
    reply.resolve(remote);
    await settle(400);
    await openImport();
    expect(box().value).toBe("");
    expect(shell.callsOf("import_profile_url")).toEqual([
      { url: "https://sub.example/ok", name: null },
      { url: "https://sub.example/ok-three", name: null },
    ]);
  });

  it("imports dropped files one after the other; a failed one does not stop the others", async () => {
    profiles = [local];
    active = "l1";
    shell.handle("import_profile_file", ({ path }) => {
      if (path === "/b.yaml") throw "/b.yaml: network: bad";
      return local;
    });
    await mountSources();
    act(() => shell.emit("drag-drop://enter", { paths: [] }));
    expect(document.querySelector(".vl-drop-indicator")?.textContent).toBe(
      "Or drop a .yaml / .conf config file into the window",
    );
    act(() => shell.emit("drag-drop://drop", { paths: ["/a.yaml", "/b.yaml", "/c.yaml"] }));
    await settle();
    expect(shell.callsOf("import_profile_file")).toEqual([
      { path: "/a.yaml" },
      { path: "/b.yaml" },
      { path: "/c.yaml" },
    ]);
    const kinds = published().map((n) => [n.source, n.kind]);
    expect(kinds).toContainEqual(["profile-import-0", "success"]);
    expect(kinds).toContainEqual(["profile-import-1", "error"]);
    expect(kinds).toContainEqual(["profile-import-2", "success"]);
    // An existing active profile: no continue-setup offer, no first-connection mark.
    expect(
      published()
        .filter((n) => n.kind === "success")
        .every((n) => (n.actions as unknown[]).length === 0),
    ).toBe(true);
    expect(window.localStorage.getItem(FIRST_CONNECTION_KEY)).toBeNull();
    expect(document.querySelector(".vl-drop-indicator")).toBeNull();
  });

  it("opens on the navigation request for the import control", async () => {
    const clear = await mountSources({ page: "profiles", control: "vl-import-profile" });
    expect(screen.getByLabelText("Subscription URL or share links")).toBeTruthy();
    expect(clear).toHaveBeenCalled();
  });
});

describe("profile card", () => {
  it("offers updates and the update policy for remote profiles only, and the quota only with a total", async () => {
    profiles = [remote, local];
    active = "r1";
    await mountSources();
    expect(screen.getByRole("button", { name: "Update" })).toBeTruthy();
    expect(screen.getByText("Update policy")).toBeTruthy();
    expect(screen.getByText("Used 1.5 KB / 3.0 KB")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /Home/ }));
    await settle();
    expect(screen.queryByRole("button", { name: "Update" })).toBeNull();
    expect(screen.queryByText("Update policy")).toBeNull();
    expect(screen.queryByText("Traffic quota")).toBeNull();
    expect(screen.getByRole("button", { name: "Activate" })).toBeTruthy();
  });

  it("renames only to a new, non-blank name, trimmed", async () => {
    profiles = [remote];
    active = "r1";
    shell.handle("rename_profile", () => null);
    await mountSources();
    const rename = async (text: string, key: "Enter" | "Escape" = "Enter") => {
      fireEvent.click(screen.getByRole("button", { name: "Rename" }));
      await settle();
      const input = document.querySelector<HTMLInputElement>(".vl-profile-title-row input")!;
      fireEvent.change(input, { target: { value: text } });
      fireEvent.keyDown(input, { key });
      fireEvent.blur(input);
      await settle();
    };
    await rename("   ");
    await rename("Office");
    await rename("Changed", "Escape");
    expect(shell.callsOf("rename_profile")).toEqual([]);
    await rename("  Renamed\t");
    expect(shell.callsOf("rename_profile")).toEqual([{ id: "r1", name: "Renamed" }]);
  });

  it("reports failed reads once, joined, and keeps the last good lists", async () => {
    profiles = [remote];
    active = "r1";
    await mountSources();
    shell.handle("list_profiles", () => {
      throw "list down";
    });
    shell.handle("profile_statuses", () => {
      throw "status down";
    });
    act(() => shell.emit("profile://updated", null));
    await settle();
    const errors = published().filter((n) => n.kind === "error");
    expect(errors).toHaveLength(1);
    expect(errors[0]).toMatchObject({ source: "profiles-read", details: "list down; status down" });
    expect(screen.getAllByText("Office").length).toBeGreaterThan(0);
  });
});

describe("quick profile switcher", () => {
  it("switches to another profile and announces it; the active one and a running switch do nothing", async () => {
    profiles = [remote, local];
    active = "r1";
    let finish: () => void = () => {};
    shell.handle("set_active_profile", () => new Promise<null>((resolve) => (finish = () => resolve(null))));
    const switched = vi.fn();
    window.addEventListener("vl:profile-switched", switched);
    render(<ProfileSwitcher currentName="Office" onManage={() => {}} />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Switch configuration" }));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: /Office/, pressed: true }));
    await settle();
    expect(shell.callsOf("set_active_profile")).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: /Home/ }));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: /Home/ }));
    await settle();
    expect(shell.callsOf("set_active_profile")).toEqual([{ id: "l1" }]);
    active = "l1";
    await act(async () => finish());
    await settle();
    expect(switched).toHaveBeenCalledTimes(1);
    window.removeEventListener("vl:profile-switched", switched);
  });
});

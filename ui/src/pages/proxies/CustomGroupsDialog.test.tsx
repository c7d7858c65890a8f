import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { setLanguage } from "../../i18n";
import { installFakeShell, type FakeShell } from "../../ipc/testing";
import { CustomGroupsDialog, type CustomGroupsView, type Group } from "./CustomGroupsDialog";

let shell: FakeShell;
beforeAll(() => setLanguage("en"));
beforeEach(() => {
  shell = installFakeShell();
});
afterEach(() => {
  cleanup();
  shell.remove();
});

const settle = (ms = 20) => act(() => new Promise((r) => setTimeout(r, ms)));

const streaming: Group = {
  id: "g1",
  profile_id: "p1",
  name: "Streaming",
  kind: "select",
  membership: "explicit",
  members: ["HK 01", "Gone"],
  filter: "",
  url: "https://www.gstatic.com/generate_204",
  interval: 300,
  tolerance: 50,
};

function view(groups: Group[]): CustomGroupsView {
  return {
    sources: [["p1", "Work"]],
    groups,
    profile_id: "p1",
    profile_name: "Work",
    candidates: ["HK 01", "JP 02"],
    context: "ctx-1",
    error: null,
    resolutions: [["g1", { members: ["HK 01"], missing: ["Gone"], error: null }]],
  };
}

describe("custom groups dialog", () => {
  it("lists each group with what it resolves to, and saves an edit against the groups it was read with", async () => {
    let stored = [streaming];
    shell.handle("custom_groups_get", () => view(stored));
    shell.handle("preview_custom_group", (args) => {
      const draft = args.draft as Group;
      return {
        members: draft.members.filter((m) => m !== "Gone"),
        missing: draft.members.filter((m) => m === "Gone"),
        error: null,
      };
    });
    shell.handle("custom_groups_set", (args) => {
      stored = args.groups as Group[];
      return null;
    });
    let changed = 0;
    render(<CustomGroupsDialog onClose={() => {}} onChanged={() => ++changed} />);
    await settle();
    const row = document.querySelector('[data-id="g1"]') as HTMLElement;
    expect(row.textContent).toContain("Streaming");
    expect(row.textContent).toContain("Manual selection · Work");
    expect(row.textContent).toContain("Skipped 1 missing node(s): Gone");

    fireEvent.click(screen.getByRole("button", { name: "Edit" }));
    fireEvent.change(screen.getByLabelText("Group name"), { target: { value: "Video" } });
    const save = () => screen.getByRole("button", { name: "Save" }) as HTMLButtonElement;
    expect(save().disabled).toBe(true); // until the preview of the draft has answered
    await settle(300);
    expect(shell.callsOf("preview_custom_group").at(-1)).toMatchObject({
      sourceContext: "ctx-1",
      draft: { name: "Video" },
    });
    expect(screen.getByText("HK 01")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Remove missing" }));
    await settle(300);
    expect(save().disabled).toBe(false);
    fireEvent.click(save());
    await settle();
    expect(shell.callsOf("custom_groups_set").at(-1)).toEqual({
      expected: [streaming],
      groups: [{ ...streaming, name: "Video", members: ["HK 01"] }],
      sourceContext: "ctx-1",
    });
    expect(changed).toBe(1);
    // Back at the list, read again: the saved group.
    expect((document.querySelector('[data-id="g1"]') as HTMLElement).textContent).toContain("Video");
  });

  it("keeps Save off while the preview refuses the draft, and shows why", async () => {
    shell.handle("custom_groups_get", () => view([]));
    shell.handle("preview_custom_group", () => ({ members: [], missing: [], error: "No node matches the filter" }));
    render(<CustomGroupsDialog onClose={() => {}} onChanged={() => {}} />);
    await settle();
    expect(screen.getByText("No custom groups")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Add group" }));
    fireEvent.change(screen.getByLabelText("Group name"), { target: { value: "Any" } });
    await settle(300);
    expect(screen.getByText("No node matches the filter")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Save" }) as HTMLButtonElement).disabled).toBe(true);
    expect(shell.callsOf("custom_groups_set")).toEqual([]);
  });
});

import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLanguage } from "../../i18n";
import { deferred, installFakeShell, type FakeShell } from "../../ipc/testing";
import { OverridesWorkspace, isBound, type OverrideDef, type OverrideProfile } from "./OverridesWorkspace";
import { heldDraft } from "./useOverrides";

let shell: FakeShell;
let stored: OverrideDef[];

const script = (id: string, extra: Partial<OverrideDef> = {}): OverrideDef => ({
  id,
  name: `name-${id}`,
  kind: "script",
  enabled: true,
  content: `// ${id}`,
  ...extra,
});

beforeEach(() => {
  setLanguage("en");
  heldDraft.clear();
  // jsdom lays nothing out: give the list room for every row.
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(600);
  shell = installFakeShell();
  stored = [script("a"), script("b", { kind: "merge", content: "b: 1\n" })];
  shell.handle("list_overrides", () => stored);
  shell.handle("notification_publish", () => "n1");
  shell.handle("notification_resolve", () => null);
});

afterEach(() => {
  cleanup();
  shell.remove();
  vi.restoreAllMocks();
});

interface Props {
  profiles?: OverrideProfile[];
  activeId?: string | null;
  createOpen?: boolean;
  onCreateClose?: () => void;
  onChanged?: () => void;
}

function show(props: Props = {}) {
  const onChanged = props.onChanged ?? vi.fn();
  const onCreateClose = props.onCreateClose ?? vi.fn();
  render(
    <OverridesWorkspace
      profiles={props.profiles ?? [{ id: "p1", override_ids: ["a"] }]}
      activeId={props.activeId === undefined ? "p1" : props.activeId}
      createOpen={props.createOpen ?? false}
      onCreateClose={onCreateClose}
      onChanged={onChanged}
    />,
  );
  return { onChanged, onCreateClose };
}

// The editor is found by its element: an open dialog hides the page from the accessibility tree.
const editor = () => document.querySelector<HTMLTextAreaElement>("textarea[aria-label='Edit']")!;
const switchNamed = (name: string) => screen.getByRole("switch", { name }) as HTMLButtonElement;
const commandsCalled = () => shell.calls.map((c) => c.cmd).filter((c) => !c.startsWith("notification_"));

describe("OverridesWorkspace", () => {
  it("shows the first override, its kind and bindings, and the stored error of the shown one", async () => {
    stored[0]!.last_error = "JS runtime error: x";
    show();
    await waitFor(() => expect(editor()?.value).toBe("// a"));
    expect(screen.getByText("JavaScript")).toBeTruthy();
    expect(screen.getByText("JS runtime error: x").className).toContain("vl-control-note");
    expect(switchNamed("enabled").getAttribute("aria-checked")).toBe("true");
    expect(switchNamed("Bind to active profile").getAttribute("aria-checked")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: /name-b/ }));
    expect(editor().value).toBe("b: 1\n");
    expect(screen.getByText("YAML")).toBeTruthy();
    expect(switchNamed("Bind to active profile").getAttribute("aria-checked")).toBe("false");
    expect(screen.queryByText("JS runtime error: x")).toBeNull();
  });

  it("without an active profile the bind switch is off and disabled", async () => {
    show({ activeId: null });
    await waitFor(() => expect(editor()?.value).toBe("// a"));
    const bind = switchNamed("Bind to active profile");
    expect([bind.getAttribute("aria-checked"), bind.disabled]).toEqual(["false", true]);
    expect(isBound([{ id: "p1", override_ids: ["a"] }], null, "a")).toBe(false);
  });

  it("saves with update, validate and apply in order; a failed validation stops there and keeps the edit", async () => {
    shell.handle("update_override", () => null);
    shell.handle("validate_overrides", () => {
      stored[0] = { ...stored[0]!, last_error: "JS runtime error: boom" };
      throw "1 override(s) failed validation";
    });
    shell.handle("apply_overrides", () => null);
    const { onChanged } = show();
    await waitFor(() => expect(editor()?.value).toBe("// a"));
    fireEvent.change(editor(), { target: { value: "function main(c) { throw 1; }" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(screen.getByText("JS runtime error: boom")).toBeTruthy());
    expect(commandsCalled()).toEqual(["list_overrides", "update_override", "validate_overrides", "list_overrides"]);
    expect(shell.callsOf("update_override")).toEqual([
      { id: "a", content: "function main(c) { throw 1; }", name: null },
    ]);
    expect(editor().value).toBe("function main(c) { throw 1; }");
    expect(onChanged).toHaveBeenCalledTimes(1);
    const published = shell.callsOf("notification_publish").map((a) => a.notice as Record<string, unknown>);
    expect(
      published.some((n) => n.source === "override-save-a" && n.details === "1 override(s) failed validation"),
    ).toBe(true);
  });

  it("keeps a bound override's draft whose save the engine refused, with the refusal under the editor, until it is saved or dropped", async () => {
    const refusal = "Override failed: JS runtime error: boom (line 3)";
    shell.handle("update_override", () => {
      throw refusal;
    });
    show();
    await waitFor(() => expect(editor()?.value).toBe("// a"));
    fireEvent.change(editor(), { target: { value: "function main(c) { boom(); }" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(screen.getByText(refusal).className).toContain("vl-override-error"));
    expect(editor().value).toBe("function main(c) { boom(); }");
    expect(shell.callsOf("validate_overrides")).toHaveLength(0);

    // Away from the tab (the notice's action opens the diagnostics) and back: the draft is there.
    cleanup();
    show();
    await waitFor(() => expect(editor()?.value).toBe("function main(c) { boom(); }"));
    expect(screen.getByText(refusal)).toBeTruthy();

    // Saved at last: the stored text is what comes back.
    for (const cmd of ["validate_overrides", "apply_overrides"]) shell.handle(cmd, () => null);
    shell.handle("update_override", (args) => {
      stored[0] = { ...stored[0]!, content: args.content as string };
      return null;
    });
    fireEvent.change(editor(), { target: { value: "function main(c) { return c; }" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(screen.queryByText(refusal)).toBeNull());
    cleanup();
    show();
    await waitFor(() => expect(editor()?.value).toBe("function main(c) { return c; }"));

    // Dropped by choosing another override.
    fireEvent.change(editor(), { target: { value: "never saved" } });
    fireEvent.click(screen.getByRole("button", { name: /name-b/ }));
    cleanup();
    show();
    await waitFor(() => expect(editor()?.value).toBe("function main(c) { return c; }"));
  });

  it("a save without edits sends the stored text, and success drops the pending text", async () => {
    for (const cmd of ["update_override", "validate_overrides", "apply_overrides"]) shell.handle(cmd, () => null);
    show();
    await waitFor(() => expect(editor()?.value).toBe("// a"));
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(shell.callsOf("apply_overrides")).toHaveLength(1));
    expect(shell.callsOf("update_override")).toEqual([{ id: "a", content: "// a", name: null }]);
    await waitFor(() => expect(shell.callsOf("notification_resolve")).toContainEqual({ source: "override-save-a" }));
  });

  it("creates with the trimmed name, selects the new override and closes the dialog; blanks cannot be submitted", async () => {
    shell.handle("create_override", (args) => {
      const created = { ...script("c"), name: args.name as string, kind: args.kind as "script" };
      stored.push(created);
      return created;
    });
    const { onCreateClose, onChanged } = show({ createOpen: true });
    await waitFor(() => expect(editor()?.value).toBe("// a"));
    const name = screen.getByLabelText("Override name", { selector: "input" });
    const create = screen.getByRole("button", { name: "Create" }) as HTMLButtonElement;
    fireEvent.change(name, { target: { value: "   " } });
    expect(create.disabled).toBe(true);
    fireEvent.submit(document.getElementById("vl-form-overridepanel")!);
    expect(shell.callsOf("create_override")).toHaveLength(0);
    fireEvent.change(name, { target: { value: "  Mine " } });
    fireEvent.click(screen.getByRole("radio", { name: "Merge patch" }));
    fireEvent.submit(document.getElementById("vl-form-overridepanel")!);
    await waitFor(() => expect(onCreateClose).toHaveBeenCalled());
    expect(shell.callsOf("create_override")).toEqual([{ name: "Mine", kind: "merge" }]);
    expect(onChanged).toHaveBeenCalled();
    expect(editor().value).toBe("// c");
  });

  it("a list that answers after a newer one does not bring the older list back", async () => {
    const first = deferred<OverrideDef[]>();
    shell.handle("list_overrides", () => (shell.callsOf("list_overrides").length === 1 ? first.promise : stored));
    shell.handle("create_override", () => {
      stored.push(script("c"));
      return script("c");
    });
    show({ createOpen: true });
    fireEvent.change(screen.getByLabelText("Override name", { selector: "input" }), { target: { value: "c" } });
    fireEvent.submit(document.getElementById("vl-form-overridepanel")!);
    await waitFor(() => expect(editor()?.value).toBe("// c"));
    await act(async () => {
      first.resolve([script("a")]);
      await new Promise((r) => setTimeout(r, 0));
    });
    expect(screen.getAllByText("name-c").length).toBeGreaterThan(0);
    expect(editor().value).toBe("// c");
  });

  it("selecting another override discards the pending text; deleting the shown one moves to the next", async () => {
    shell.handle("remove_override", (args) => {
      stored = stored.filter((o) => o.id !== args.id);
      return null;
    });
    const { onChanged } = show();
    await waitFor(() => expect(editor()?.value).toBe("// a"));
    fireEvent.change(editor(), { target: { value: "edited" } });
    fireEvent.click(screen.getByRole("button", { name: /name-b/ }));
    fireEvent.click(screen.getByRole("button", { name: /name-a/ }));
    expect(editor().value).toBe("// a");

    fireEvent.change(editor(), { target: { value: "dropped with it" } });
    fireEvent.click(screen.getByRole("button", { name: "Delete" }));
    await waitFor(() => expect(editor().value).toBe("b: 1\n"));
    expect(shell.callsOf("remove_override")).toEqual([{ id: "a" }]);
    expect(onChanged).toHaveBeenCalledTimes(1);
  });

  it("renames on Enter with the trimmed text, never with blanks, and Escape renames nothing", async () => {
    shell.handle("update_override", () => null);
    show();
    await waitFor(() => expect(editor()?.value).toBe("// a"));
    const rename = async (text: string, key: string) => {
      fireEvent.click(screen.getByRole("button", { name: "Rename" }));
      const field = screen.getByRole("textbox", { name: "Rename" });
      fireEvent.change(field, { target: { value: text } });
      await act(async () => {
        fireEvent.keyDown(field, { key });
        if (key === "Enter") fireEvent.blur(field);
      });
    };
    await rename("  New name ", "Enter");
    await waitFor(() =>
      expect(shell.callsOf("update_override")).toEqual([{ id: "a", content: null, name: "New name" }]),
    );
    await rename("   ", "Enter");
    await rename("Other", "Escape");
    expect(shell.callsOf("update_override")).toHaveLength(1);
  });

  it("switches and bindings call their commands; a failed load with an empty list offers Retry", async () => {
    shell.handle("set_override_enabled", () => null);
    shell.handle("toggle_override_binding", () => null);
    const { onChanged } = show();
    await waitFor(() => expect(editor()?.value).toBe("// a"));
    fireEvent.click(switchNamed("enabled"));
    await waitFor(() => expect(shell.callsOf("set_override_enabled")).toEqual([{ id: "a", enabled: false }]));
    await waitFor(() => expect(switchNamed("Bind to active profile").disabled).toBe(false));
    fireEvent.click(switchNamed("Bind to active profile"));
    await waitFor(() =>
      expect(shell.callsOf("toggle_override_binding")).toEqual([{ profileId: "p1", overrideId: "a", enabled: false }]),
    );
    expect(onChanged).toHaveBeenCalledTimes(2);
    cleanup();

    shell.handle("list_overrides", () => {
      throw "store unavailable";
    });
    show();
    await waitFor(() => expect(screen.getByText("Failed to load overrides, please retry")).toBeTruthy());
    stored = [script("z")];
    shell.handle("list_overrides", () => stored);
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await waitFor(() => expect(editor().value).toBe("// z"));
  });
});

import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { lookup, setLanguage } from "../../i18n";
import { installFakeShell, type FakeShell } from "../../ipc/testing";
import { BackupMenu, packageErrorText, type PackagePreview } from "./BackupMenu";

let shell: FakeShell;

const report = {
  added_profiles: 2,
  replaced_profiles: 1,
  added_overrides: 3,
  replaced_overrides: 0,
  selects_profile: true,
  added_process_rules: 4,
  replaced_process_rules: 5,
  added_rule_sets: 6,
  replaced_rule_sets: 7,
  policy_conflicts: 0,
  same_name_items: 0,
  unverified_targets: 0,
  script_overrides: ["Rewrite", "Tag nodes"],
};
const preview = (id: string, extra: Partial<PackagePreview["report"]> = {}): PackagePreview => ({
  id,
  report: { ...report, ...extra },
});

beforeEach(() => {
  vi.useFakeTimers();
  shell = installFakeShell();
  shell.handle("notification_publish", () => "n");
  shell.handle("notification_resolve", () => null);
  shell.handle("cancel_config_package", () => null);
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

async function mount(onRestored = vi.fn()) {
  const view = render(<BackupMenu onRestored={onRestored} navigationRequest={null} onClearNavigation={() => {}} />);
  await settle();
  return view;
}

async function choose(entry: string) {
  fireEvent.click(screen.getByRole("button", { name: "Backup & migrate" }));
  await settle();
  fireEvent.click(screen.getByRole("menuitem", { name: new RegExp(entry) }));
  await settle();
}

describe("package error texts", () => {
  it("translate a key in both languages and show any other text as a failed commit", () => {
    const t = lookup;
    for (const lang of ["en", "zh"] as const) {
      setLanguage(lang);
      expect(packageErrorText("pkg.errorSize", t)).toBe(
        lang === "en" ? "The config package exceeds the 8 MiB limit." : "配置包超过 8 MiB 上限。",
      );
      expect(packageErrorText("pkg.errorProfiles", t)).toBe(
        lang === "en"
          ? "The package contains a missing name or ID, a duplicate profile ID, or invalid profile content."
          : "包内配置缺少名称或 ID、ID 重复，或内容无效。",
      );
      expect(packageErrorText("invalid args `id` for command `import_config_package`", t)).toBe(t("pkg.errorCommit"));
      expect(packageErrorText("pkg.errorUnknownToTheTables", t)).toBe("pkg.errorUnknownToTheTables");
      // The override at fault is named, whatever its name holds.
      expect(packageErrorText("pkg.errorOverrideNamed:Rules: {x} $&", t)).toBe(
        lang === "en"
          ? 'The enabled YAML override "Rules: {x} $&" is not a valid mapping. Fix or disable it and try again.'
          : "已启用的 YAML 覆写「Rules: {x} $&」不是有效的映射。请修正或停用后重试。",
      );
    }
  });
});

describe("backup and migrate menu", () => {
  it("exports through the save dialog; a cancelled dialog closes it without a notice", async () => {
    const answers = [false, true];
    shell.handle("export_config_package", () => answers.shift());
    await mount();
    await choose("Export config package");
    expect(screen.getByText(/Unencrypted JSON/)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Choose Save Location" }));
    await settle();
    expect(screen.queryByText(/Unencrypted JSON/)).toBeNull();
    expect(published()).toEqual([]);

    await choose("Export config package");
    fireEvent.click(screen.getByRole("button", { name: "Choose Save Location" }));
    await settle();
    expect(published()).toMatchObject([
      { kind: "success", description: "Config package exported.", source: "pkg-export" },
    ]);
  });

  it("keeps the export dialog open on a failure and reports the translated key", async () => {
    shell.handle("export_config_package", () => {
      throw "pkg.errorEmpty";
    });
    await mount();
    await choose("Export config package");
    fireEvent.click(screen.getByRole("button", { name: "Choose Save Location" }));
    await settle();
    expect(screen.getByText(/Unencrypted JSON/)).toBeTruthy();
    expect(published()).toMatchObject([
      {
        kind: "error",
        title: "",
        details: "A package must contain a profile, override, process rule or rule set.",
        source: "pkg-export",
      },
    ]);
  });

  it("shows the report with the script overrides in view, and imports then cancels the used preview", async () => {
    shell.handle("preview_config_package", () => preview("p-1"));
    shell.handle("import_config_package", () => null);
    await mount();
    await choose("Import config package");
    expect(screen.getByText("Profiles added 2 · replaced 1 · overrides added 3 · replaced 0")).toBeTruthy();
    expect(screen.getByText("Process rules: add 4, replace 5; rule sets: add 6, replace 7")).toBeTruthy();
    const scripts = screen.getByText(/2 script overrides that run as code once confirmed: Rewrite, Tag nodes/);
    expect(scripts.closest("details")).toBeNull();
    expect(screen.getByText("The profile selected in the package becomes active.")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Import Config Package" }));
    await settle();
    expect(shell.callsOf("import_config_package")).toEqual([{ id: "p-1" }]);
    expect(shell.callsOf("cancel_config_package")).toEqual([{ id: "p-1" }]);
    expect(screen.queryByText(/Profiles added/)).toBeNull();
    expect(published()).toMatchObject([
      { kind: "success", description: "Config package imported.", source: "pkg-import" },
    ]);
  });

  it("disables the import while names conflict and fills absent rule counts with 0", async () => {
    const bare = { ...preview("p-2", { policy_conflicts: 2, selects_profile: false }).report } as Record<
      string,
      unknown
    >;
    for (const k of ["added_process_rules", "replaced_process_rules", "added_rule_sets", "replaced_rule_sets"])
      delete bare[k];
    shell.handle("preview_config_package", () => ({ id: "p-2", report: bare }));
    await mount();
    await choose("Import config package");
    expect(screen.getByRole("alert").textContent).toBe(
      "2 conflicting process/rule-set names. Resolve them in the source or destination and preview again.",
    );
    expect(screen.getByText("Process rules: add 0, replace 0; rule sets: add 0, replace 0")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Import Config Package" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await settle();
    expect(shell.callsOf("cancel_config_package")).toEqual([{ id: "p-2" }]);
  });

  it("closes the import dialog after a stale import with the stale text", async () => {
    shell.handle("preview_config_package", () => preview("p-3"));
    shell.handle("import_config_package", () => {
      throw "pkg.errorStale";
    });
    await mount();
    await choose("Import config package");
    fireEvent.click(screen.getByRole("button", { name: "Import Config Package" }));
    await settle();
    expect(screen.queryByText(/Profiles added/)).toBeNull();
    expect(published()).toMatchObject([
      {
        kind: "error",
        details: "Local configuration changed or the preview expired. Choose the file again to review and confirm.",
        source: "pkg-import",
      },
    ]);
  });

  it("opens nothing when the open dialog is cancelled, and cancels a preview that arrives after unmount", async () => {
    let answer: (v: unknown) => void = () => {};
    shell.handle("preview_config_package", () => new Promise((r) => (answer = r)));
    const view = await mount();
    await choose("Import config package");
    expect((screen.getByRole("button", { name: "Backup & migrate" }) as HTMLButtonElement).disabled).toBe(true);
    answer(null);
    await settle();
    expect(screen.queryByText(/Profiles added/)).toBeNull();
    expect((screen.getByRole("button", { name: "Backup & migrate" }) as HTMLButtonElement).disabled).toBe(false);

    await choose("Import config package");
    view.unmount();
    answer(preview("late"));
    await settle();
    expect(shell.callsOf("cancel_config_package")).toEqual([{ id: "late" }]);
  });
});

describe("snapshot restore dialog", () => {
  it("lists the snapshots, restores one with a progress notice and reloads", async () => {
    const lists = [
      [
        { id: "store-2.json", at: 1_700_000_000, profiles: 3, overrides: 1, active: "Home" },
        { id: "store-1.json", at: 0, profiles: 1, overrides: 0, active: null },
      ],
      [],
    ];
    shell.handle("config_snapshots", () => lists.shift());
    let finish: (v: unknown) => void = () => {};
    shell.handle("restore_config_snapshot", () => new Promise((r) => (finish = r)));
    const onRestored = vi.fn();
    await mount(onRestored);
    await choose("Restore snapshot");
    expect(screen.getByText("3 profiles · 1 overrides")).toBeTruthy();
    expect(screen.getByText("Home")).toBeTruthy();
    expect(screen.getByText("—")).toBeTruthy();

    fireEvent.click(screen.getAllByRole("button", { name: "Restore snapshot" })[0]!);
    await settle(900);
    expect(published()).toMatchObject([
      { kind: "progress", title: "Restore snapshot", source: "snapshot-restore-store-2.json" },
    ]);
    finish(null);
    await settle();
    expect(shell.callsOf("restore_config_snapshot")).toEqual([{ id: "store-2.json" }]);
    expect(published()[1]).toMatchObject({ kind: "success", description: "Configuration restored" });
    expect(onRestored).toHaveBeenCalledTimes(1);
    expect(
      screen.getByText("No snapshots yet. Configuration saves retain up to five previous snapshots."),
    ).toBeTruthy();
  });

  it("offers a retry after a failed listing", async () => {
    const replies: Array<() => unknown> = [
      () => {
        throw "io: Permission denied (os error 13)";
      },
      () => [],
    ];
    shell.handle("config_snapshots", () => replies.shift()!());
    await mount();
    await choose("Restore snapshot");
    expect(published()).toMatchObject([
      { kind: "error", details: "io: Permission denied (os error 13)", source: "snapshot-list" },
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Retry status" }));
    await settle();
    expect(screen.getByText(/No snapshots yet/)).toBeTruthy();
  });
});

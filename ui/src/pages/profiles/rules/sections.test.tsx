import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setLanguage } from "../../../i18n";
import { installFakeShell, type FakeShell } from "../../../ipc/testing";
import { ProcessRulesSection } from "./ProcessRulesSection";
import { RuleSetsSection } from "./RuleSetsSection";
import { UserRulesSection } from "./UserRulesSection";

let shell: FakeShell;
const settle = () =>
  act(async () => {
    for (let i = 0; i < 5; ++i) await Promise.resolve();
    await new Promise((r) => setTimeout(r, 0));
  });

beforeEach(() => {
  shell = installFakeShell();
  shell.handle("notification_publish", () => "n");
  shell.handle("notification_resolve", () => null);
  setLanguage("en");
});
afterEach(() => {
  cleanup();
  shell.remove();
  setLanguage("zh");
});

describe("rule sets section", () => {
  const set = (id: string, target: string) => ({
    id,
    name: `Set ${id}`,
    url: "not a url",
    behavior: "domain",
    target,
    enabled: true,
    interval_secs: 300,
    updated_at: 0,
    last_error: id === "b" ? "failed" : null,
    count: 3,
  });

  it("marks a vanished target and a failed update, and sends one change at a time", async () => {
    let release: (() => void) | undefined;
    shell.handle("rule_sets_get", () => ({
      sets: [set("a", "Gone"), set("b", "DIRECT")],
      targets: ["DIRECT", "REJECT"],
    }));
    shell.handle("rule_set_change", () => new Promise<null>((resolve) => (release = () => resolve(null))));
    render(<RuleSetsSection />);
    await settle();
    expect(screen.getByText("Target unavailable · skipped")).toBeTruthy();
    expect(screen.getByText("Update failed · using cache")).toBeTruthy();
    expect(screen.getAllByText("— · domain")).toHaveLength(2); // no host in "not a url"

    const toggle = screen.getByLabelText("Enabled Set a");
    fireEvent.click(toggle);
    fireEvent.click(toggle);
    await settle();
    expect(shell.callsOf("rule_set_change")).toEqual([{ id: "a", action: "disable" }]);
    release?.();
    await settle();
  });

  it("defaults a new set to DIRECT when no policy of the profile exists", async () => {
    shell.handle("rule_sets_get", () => ({ sets: [], targets: ["DIRECT", "REJECT"] }));
    render(<RuleSetsSection />);
    await settle();
    expect(screen.getByText("Route your services to a policy")).toBeTruthy();
    fireEvent.click(screen.getByText("Add rule set"));
    await settle();
    const save = document.querySelector("button[form='vl-form-rulesets']") as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    fireEvent.change(document.querySelector("#vl-form-rulesets input[maxlength='80']")!, { target: { value: "n" } });
    fireEvent.change(document.querySelector("#vl-form-rulesets input[type='url']")!, {
      target: { value: "http://rules.example/x" },
    });
    await settle();
    expect(save.disabled).toBe(false);
    expect(screen.getByRole("note").textContent).toContain("not encrypted");
  });
});

describe("user rules section", () => {
  it("shows hints and availability, and a connection's host opens the editor", async () => {
    shell.handle("user_rules_get", () => ({
      overlaps: [[1, 0]],
      rules: [
        { id: "1", kind: "DOMAIN_SUFFIX", value: "example.com", target: "DIRECT", enabled: true },
        { id: "2", kind: "DOMAIN", value: "a.example.com", target: "Gone", enabled: true },
      ],
      targets: ["DIRECT", "REJECT"],
    }));
    render(<UserRulesSection preset="203.0.113.9:443" />);
    await settle();
    expect(screen.getByText("1 · DOMAIN-SUFFIX")).toBeTruthy();
    expect(screen.getByText("An earlier suffix rule may cover this rule (static hint)")).toBeTruthy();
    expect(screen.getAllByText("Unavailable target")).toHaveLength(1);
    const value = document.querySelector("#vl-form-userrules input[maxlength='253']") as HTMLInputElement;
    expect(value.value).toBe("203.0.113.9/32");
  });
});

describe("process rules section", () => {
  it("refuses a blank process without sending and saves a trimmed one", async () => {
    shell.handle("process_rules_get", () => ({ rules: [], targets: ["DIRECT", "REJECT"] }));
    shell.handle("process_rule_set", () => null);
    render(<ProcessRulesSection />);
    await settle();
    fireEvent.click(screen.getByText("Add rule", { exact: false }));
    await settle();
    const form = document.querySelector("#vl-form-processrules") as HTMLFormElement;
    fireEvent.submit(form);
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("Process name is required");
    expect(shell.callsOf("process_rule_set")).toEqual([]);
    fireEvent.change(document.querySelector("#vl-form-processrules input[maxlength='128']")!, {
      target: { value: "  curl " },
    });
    fireEvent.submit(form);
    await settle();
    expect(shell.callsOf("process_rule_set")).toEqual([{ id: "", process: "curl", target: "DIRECT" }]);
  });
});

import { describe, expect, it, vi } from "vitest";
import { parseNavigationRequest, requestNavigation, startPage, type NavigationRequest } from "./navigation";

describe("parseNavigationRequest", () => {
  const json = (v: unknown) => JSON.stringify(v);
  it.each<[string, unknown, NavigationRequest | null]>([
    ["bare page id", "logs", { page: "logs" }],
    ["unknown bare page", "overview", null],
    ["not a text", 42, null],
    ["null", null, null],
    ["broken JSON", '{"page":', null],
    ["JSON array text is no page", "[1]", null],
    ["object without page", json({ control: "mixed-port" }), null],
    ["object with unknown page", json({ page: "nodes" }), null],
    [
      "appearance maps to general and a whitelisted control stays",
      json({ page: "settings", settingSection: "appearance", control: "mixed-port" }),
      { page: "settings", settingSection: "general", control: "mixed-port" },
    ],
    [
      "logs maps to app",
      json({ page: "settings", settingSection: "logs" }),
      { page: "settings", settingSection: "app" },
    ],
    [
      "network stays",
      json({ page: "settings", settingSection: "network" }),
      { page: "settings", settingSection: "network" },
    ],
    ["unknown section dropped", json({ page: "settings", settingSection: "advanced" }), { page: "settings" }],
    [
      "control outside the whitelist dropped, the rest stands",
      json({ page: "profiles", control: "vl-danger", profileId: "p1", source: "curl" }),
      { page: "profiles", profileId: "p1", source: "curl" },
    ],
    [
      "check id kept",
      json({ page: "diagnostics", checkId: "dns_direct" }),
      { page: "diagnostics", checkId: "dns_direct" },
    ],
    [
      "first-problem kept",
      json({ page: "diagnostics", checkId: "first-problem" }),
      { page: "diagnostics", checkId: "first-problem" },
    ],
    ["unknown check dropped", json({ page: "diagnostics", checkId: "disk" }), { page: "diagnostics" }],
    [
      "non-text fields and unknown fields dropped",
      json({ page: "profiles", profileId: 7, source: null, extra: "x" }),
      { page: "profiles" },
    ],
  ])("%s", (_name, input, expected) => {
    expect(parseNavigationRequest(input)).toEqual(expected);
  });
});

describe("startPage", () => {
  it.each<[string, string]>([
    ["?goto=settings", "settings"],
    ["?goto=stats&x=1", "stats"],
    ["?goto=nowhere", "home"],
    ["", "home"],
    ["?notifications=1", "home"],
  ])("%s -> %s", (search, page) => {
    expect(startPage(search)).toBe(page);
  });
});

it("requestNavigation dispatches vl:goto with the request as JSON text", () => {
  const seen = vi.fn();
  const listener = (e: Event) => seen((e as CustomEvent).detail);
  window.addEventListener("vl:goto", listener);
  requestNavigation({ page: "profiles", control: "vl-user-rule", source: "example.com" });
  window.removeEventListener("vl:goto", listener);
  expect(parseNavigationRequest(seen.mock.calls[0]![0])).toEqual({
    page: "profiles",
    control: "vl-user-rule",
    source: "example.com",
  });
});

import { describe, expect, it } from "vitest";
import { intervalChoices, newRuleSetForm, ruleFromHost, targetLabel, urlHost } from "./model";

describe("routing-rule views", () => {
  it.each([
    ["example.com:443", "DOMAIN", "example.com"],
    ["example.com", "DOMAIN", "example.com"],
    ["203.0.113.9", "IP_CIDR", "203.0.113.9/32"],
    ["203.0.113.9:8080", "IP_CIDR", "203.0.113.9/32"],
    ["[2001:db8::1]:443", "IP_CIDR", "2001:db8::1/128"],
    ["2001:db8::1", "IP_CIDR", "2001:db8::1/128"],
  ])("start a rule from the connection host %s", (host, kind, value) => {
    expect(ruleFromHost(host, "id")).toEqual({ id: "id", kind, value, target: "DIRECT", enabled: true });
  });

  it("offer the standard intervals with the form's own, once each, ascending", () => {
    expect(intervalChoices(86400)).toEqual([3600, 21600, 86400, 259200]);
    expect(intervalChoices(300)).toEqual([300, 3600, 21600, 86400, 259200]);
    expect(intervalChoices(604800)).toEqual([3600, 21600, 86400, 259200, 604800]);
  });

  it("default a new set to the first policy that is not built in", () => {
    expect(newRuleSetForm(["DIRECT", "REJECT"]).target).toBe("DIRECT");
    expect(newRuleSetForm(["DIRECT", "REJECT", "Proxy", "n1"])).toEqual({
      id: null,
      name: "",
      url: "",
      behavior: "domain",
      target: "Proxy",
      interval_secs: 86400,
    });
  });

  it("show the host of an address, a dash when it does not parse, and the built-in policies by label", () => {
    expect(urlHost("https://Rules.Example.com/a.yaml")).toBe("rules.example.com");
    expect(urlHost("not a url")).toBe("—");
    const t = (key: string) => `<${key}>`;
    expect([targetLabel("DIRECT", t), targetLabel("REJECT", t), targetLabel("Proxy", t)]).toEqual([
      "<pr.direct>",
      "<pr.reject>",
      "Proxy",
    ]);
  });
});

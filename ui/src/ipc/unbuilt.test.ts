// TEMPORARY, with unbuilt.ts: remove once every native command is built.
import { describe, expect, it } from "vitest";
import { isUnbuiltCommand } from "./unbuilt";

describe("isUnbuiltCommand", () => {
  it.each<[unknown, boolean]>([
    ["Command get_ui_settings is not available yet", true],
    ["命令 get_ui_settings 暂不可用", true],
    [new Error("Command set_theme is not available yet"), true],
    ["Command no_such_command not found", false],
    ["store unreadable: Command x is not available yet", false],
    ["Command  is not available yet", false],
    [{ kind: "port_in_use" }, false],
  ])("%j → %s", (error, unbuilt) => {
    expect(isUnbuiltCommand(error)).toBe(unbuilt);
  });
});

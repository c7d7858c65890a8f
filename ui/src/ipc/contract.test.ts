// The page's declarations of the native commands and events (commands.ts) against the native side's
// command table and event list, which a native test keeps in native-contract.json: a command the
// page calls under a name, key or type that the table does not have fails here, not in the window.
import ts from "typescript";
import { describe, expect, it } from "vitest";
import contractText from "./native-contract.json?raw";

interface NativeArg {
  key: string;
  type: "string" | "boolean" | "u16" | "u32" | "u64" | "number" | "array" | "string[]" | "object" | "json";
  required: boolean;
}
interface NativeCommand {
  name: string;
  kind: string;
  args: NativeArg[];
}
const native = JSON.parse(contractText) as {
  commands: NativeCommand[];
  events: string[];
};

/** Rows of the table that no page calls through the declarations, each with its reason. */
const NOT_DECLARED: Record<string, string> = {
  // Engine settings the settings page does not offer; the rows stay for the table's callers.
  set_flag_emoji: "in the table, not called by the settings page",
  set_unified_delay: "in the table, not called by the settings page",
  // The page's own log line, sent by the reporter before the typed client exists (diagLog.ts).
  diag_log: "called directly by diagLog.ts",
};
/** Native events no page follows. */
const NOT_FOLLOWED: Record<string, string> = {
  "core://install-progress": "the engine download's progress reaches the page as its notice",
};

type Shape = "string" | "boolean" | "number" | "string[]" | "array" | "object" | "unknown";
interface PageArg {
  key: string;
  shape: Shape;
  required: boolean;
}

/** The page's declarations, read with the type checker from commands.ts. */
function readDeclarations(): { commands: Map<string, PageArg[]>; events: string[] } {
  // The test runner gives a test its folder on disk (a URL of the module would be the bundler's).
  const file = `${(import.meta as ImportMeta & { dirname: string }).dirname}/commands.ts`;
  const program = ts.createProgram([file], {
    strict: true,
    noEmit: true,
    skipLibCheck: true,
    target: ts.ScriptTarget.ES2022,
    module: ts.ModuleKind.ESNext,
    moduleResolution: ts.ModuleResolutionKind.Bundler,
  });
  const checker = program.getTypeChecker();
  const source = program.getSourceFile(file)!;
  const iface = (name: string) => {
    let found: ts.InterfaceDeclaration | undefined;
    source.forEachChild((n) => {
      if (ts.isInterfaceDeclaration(n) && n.name.text === name) found = n;
    });
    if (!found) throw new Error(`commands.ts declares no interface ${name}`);
    return found;
  };
  const shapeOf = (t: ts.Type): Shape => {
    if (t.flags & (ts.TypeFlags.Any | ts.TypeFlags.Unknown)) return "unknown";
    if (t.flags & ts.TypeFlags.StringLike) return "string";
    if (t.flags & ts.TypeFlags.NumberLike) return "number";
    if (t.flags & ts.TypeFlags.BooleanLike) return "boolean";
    if (t.isUnion()) {
      const shapes = new Set(t.types.map(shapeOf));
      return shapes.size === 1 ? [...shapes][0]! : "unknown";
    }
    if (checker.isArrayType(t)) {
      const [element] = checker.getTypeArguments(t as ts.TypeReference);
      return element && element.flags & ts.TypeFlags.StringLike ? "string[]" : "array";
    }
    return "object";
  };
  const commands = new Map<string, PageArg[]>();
  const decl = iface("Commands");
  for (const member of decl.members) {
    if (!ts.isPropertySignature(member) || !member.name) continue;
    const name = member.name.getText(source);
    const command = checker.getTypeAtLocation(member);
    const argsSymbol = checker.getPropertyOfType(command, "args")!;
    const args = checker.getTypeOfSymbolAtLocation(argsSymbol, member);
    commands.set(
      name,
      checker.getPropertiesOfType(args).map((p) => {
        const t = checker.getTypeOfSymbolAtLocation(p, member);
        const nullable = t.isUnion() && t.types.some((u) => u.flags & (ts.TypeFlags.Null | ts.TypeFlags.Undefined));
        const optional = (p.flags & ts.SymbolFlags.Optional) !== 0;
        return { key: p.name, shape: shapeOf(checker.getNonNullableType(t)), required: !optional && !nullable };
      }),
    );
  }
  const events = iface("Events").members.map((m) => m.name!.getText(source).replace(/^"|"$/g, ""));
  return { commands, events };
}

/** The page's shapes each native argument type takes. */
const ACCEPTS: Record<NativeArg["type"], Shape[]> = {
  string: ["string"],
  boolean: ["boolean"],
  u16: ["number"],
  u32: ["number"],
  u64: ["number"],
  number: ["number"],
  "string[]": ["string[]"],
  array: ["array", "string[]"],
  object: ["object"],
  json: ["string", "boolean", "number", "string[]", "array", "object", "unknown"],
};

const page = readDeclarations();

describe("the page's commands and the native command table", () => {
  it("declares every row of the table, and no command the table lacks", () => {
    const nativeNames = native.commands.map((c) => c.name);
    expect([...page.commands.keys()].filter((n) => !nativeNames.includes(n))).toEqual([]);
    expect(nativeNames.filter((n) => !page.commands.has(n)).sort()).toEqual(Object.keys(NOT_DECLARED).sort());
  });

  it.each(native.commands.filter((c) => page.commands.has(c.name)))(
    "$name: the same keys, types and required keys",
    ({ name, args }) => {
      const declared = page.commands.get(name)!;
      expect(declared.map((a) => a.key).sort()).toEqual(args.map((a) => a.key).sort());
      for (const arg of args) {
        const d = declared.find((a) => a.key === arg.key)!;
        expect({ key: arg.key, accepted: ACCEPTS[arg.type].includes(d.shape) }).toEqual({
          key: arg.key,
          accepted: true,
        });
        // A key the table requires is never left out or null (a key the table takes as optional the
        // page may still always send).
        if (arg.required) expect({ key: arg.key, required: d.required }).toEqual({ key: arg.key, required: true });
      }
    },
  );
});

describe("the page's events and the native event list", () => {
  it("follows only events the native side sends, and every one but those it leaves", () => {
    expect(page.events.filter((e) => !native.events.includes(e))).toEqual([]);
    expect(native.events.filter((e) => !page.events.includes(e)).sort()).toEqual(Object.keys(NOT_FOLLOWED).sort());
  });
});

// The tests' console. A quiet run shows a real failure at once, so console.error and console.warn
// do not print during the tests: the guard keeps what a test writes, and the test fails at its end
// for every line it did not say it expects (`expectConsole`). A test that provokes a failure the
// page logs names the line; an expected line that never came fails the test as well. A test that
// spies on the console itself sees its calls as before, and its spy is what the guard is restored to.
import { afterAll, afterEach } from "vitest";

export type ConsoleLevel = "error" | "warn";
const LEVELS: readonly ConsoleLevel[] = ["error", "warn"];

interface Expectation {
  level: ConsoleLevel;
  line: string | RegExp;
  seen: number;
}

const expected: Expectation[] = [];
const unexpected: string[] = [];
let closed = false;
const original = { error: console.error, warn: console.warn };

function argText(arg: unknown): string {
  if (typeof arg === "string") return arg;
  if (arg instanceof Error) return arg.stack ?? `${arg.name}: ${arg.message}`;
  try {
    return JSON.stringify(arg) ?? String(arg);
  } catch {
    return String(arg);
  }
}

/** One console call as a line of text: its arguments as text, joined by spaces. */
export function consoleLine(args: readonly unknown[]): string {
  return args.map(argText).join(" ");
}

const matches = (e: Expectation, level: ConsoleLevel, line: string) =>
  e.level === level && (typeof e.line === "string" ? line.startsWith(e.line) : e.line.test(line));

function written(level: ConsoleLevel, args: unknown[]): void {
  // After the last test of the file nothing checks the console any more: the line goes out.
  if (closed) return original[level](...args);
  const line = consoleLine(args);
  const expectation = expected.find((e) => matches(e, level, line));
  if (expectation) expectation.seen += 1;
  else unexpected.push(`console.${level}: ${line}`);
}

/**
 * Says that the running test writes `line` to console.`level` (a line that starts with the text,
 * or one the pattern matches), as often as it may, and at least once.
 */
export function expectConsole(level: ConsoleLevel, line: string | RegExp): void {
  expected.push({ level, line, seen: 0 });
}

// Lines that a page's promises write right after the test (a clean-up's last call answered) belong
// to that test: the check waits for the work already queued.
const queuedWork = () => new Promise((resolve) => setTimeout(resolve, 0));

const shown = (line: string | RegExp) => (typeof line === "string" ? JSON.stringify(line) : String(line));

/** Ends a test's watch of the console: throws for each unexpected line and each expected one missed. */
export function checkConsole(): void {
  const faults = [
    ...unexpected.map((u) => `unexpected ${u}`),
    ...expected
      .filter((e) => e.seen === 0)
      .map((e) => `expected console.${e.level} line ${shown(e.line)} was not written`),
  ];
  unexpected.length = 0;
  expected.length = 0;
  if (faults.length > 0) throw new Error(faults.join("\n"));
}

/** Puts the guard on the console for the file's tests; a test setup file calls it once. */
export function guardConsole(): void {
  for (const level of LEVELS) console[level] = (...args: unknown[]) => written(level, args);
  afterEach(async () => {
    await queuedWork();
    checkConsole();
  });
  afterAll(async () => {
    await queuedWork();
    closed = true;
    checkConsole();
  });
}

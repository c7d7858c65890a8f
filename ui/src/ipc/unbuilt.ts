// TEMPORARY: remove this module, its callers' use of it and its test once every
// native command is built.
//
// While parts of the native side are still being built, their commands answer
// "Command {} is not available yet" / "命令 {} 暂不可用". The frame asks a few of
// them at start; an unbuilt command is treated as absent there (no reply, no error
// notice), so that a new user is not greeted by failures that are no fault of theirs.
import { errorText } from "./errors";
import { logFailure } from "./diagLog";

const UNBUILT = [/^Command \S+ is not available yet$/, /^命令 \S+ 暂不可用$/];

/** True when `error` is the native answer of a command that is not built yet. */
export function isUnbuiltCommand(error: unknown): boolean {
  const text = errorText(error);
  return UNBUILT.some((pattern) => pattern.test(text));
}

/**
 * `report` for real failures; the answer of an unbuilt command is only logged.
 * `what` names the call in the log line.
 */
export function unlessUnbuilt(what: string, report: (error: unknown) => void): (error: unknown) => void {
  return (error) => {
    if (isUnbuiltCommand(error)) logFailure(what, error);
    else report(error);
  };
}

import type { Lookup } from "../i18n";
import { isResolved, type Notice } from "./model";
import { codeHint, noticeText } from "./texts";

/**
 * Title: the general text of `titleKey`, else `title`, else the text of the code, else of the kind.
 * A `titleKey` the general table does not hold (its lookup answers the key itself) is passed over,
 * so that a dotted key never stands as the title.
 */
export function noticeTitle(n: Notice, general: Lookup): string {
  if (n.titleKey) {
    const text = general(n.titleKey);
    if (text !== n.titleKey) return text;
  }
  if (n.title) return n.title;
  return noticeText(n.code || n.kind);
}

/** The description as shown: an engine installation names its stage. */
function shownDescription(n: Notice): string {
  return n.code === "core.install" ? noticeText(`stage.${n.description}`) : n.description;
}

/** Body of a toast, the first rule that applies. */
export function toastBody(n: Notice): string {
  if (n.description) return shownDescription(n);
  if (n.code === "sysproxy.restoreFailed") return codeHint(n.code);
  if (n.kind === "error") return noticeText("failedHint");
  if (n.code === "core.safeMode") return noticeText("safeMode.hint");
  return codeHint(n.code);
}

/** The line under a progress toast's title: its body, else a stage text of the update download. */
export function progressCaption(n: Notice): string {
  const body = toastBody(n);
  if (body) return body;
  if (n.code === "update.download") return noticeText("update.connecting");
  if (n.code === "update.verifying") return noticeText("update.verifying.hint");
  return "";
}

/** The kind a history row is drawn as: a resolved problem reads as a success. */
export const rowKind = (n: Notice) => (isResolved(n) ? "success" : n.kind);

/** Title of a history row: a resolved notice says so unless its code already does. */
export function rowTitle(n: Notice, general: Lookup): string {
  const title = noticeTitle(n, general);
  if (!isResolved(n) || n.code.includes("recovered") || n.code.includes("resolved")) return title;
  return `${title} · ${noticeText("resolved")}`;
}

/** Body of a history row, the first rule that applies. */
export function rowBody(n: Notice): string {
  if (isResolved(n)) return noticeText("resolvedHint");
  if (n.description) return shownDescription(n);
  if (n.code === "core.safeMode") return noticeText("safeMode.hint");
  const hint = codeHint(n.code);
  if (hint) return hint;
  return n.kind === "error" ? noticeText("failedHint") : "";
}

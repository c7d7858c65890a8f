// Notices for the tests of this folder.
import type { Notice, NoticeSnapshot } from "./model";

export function notice(fields: Partial<Notice> = {}): Notice {
  return {
    id: "n1",
    kind: "info",
    code: "",
    title: "",
    titleKey: "",
    description: "",
    details: "",
    source: "",
    operationId: "",
    dedupeKey: "",
    duration: null,
    actions: [],
    progress: null,
    createdAt: 1,
    updatedAt: 1,
    readAt: null,
    resolvedAt: null,
    count: 1,
    dismissed: false,
    ...fields,
  };
}

export function snapshot(revision: number, active: Notice[], history: Notice[] = active): NoticeSnapshot {
  return { revision, active, history, navigateTo: null };
}

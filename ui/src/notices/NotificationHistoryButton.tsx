import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { noticeChannel } from "../ipc/noticeChannel";
import { useText } from "../i18n";
import { Button, ButtonBase, Icon, IconTooltip, Segments } from "../kit";
import { useSingleTimer } from "../utils/timers";
import { HistoryRow } from "./HistoryRow";
import { historyCounts, historyRows, type HistoryFilter } from "./model";
import { useHistoryOpen, useNoticeSnapshot } from "./NotificationProvider";
import { notices } from "./publisher";
import { noticeText } from "./texts";

/** How long the undo of a clear is offered: as long as the native side keeps the cleared notices. */
export const UNDO_MS = 10_000;

export interface PanelPlacement {
  top: number;
  right: number;
  maxHeight: number;
}

/**
 * Where the history panel sits: 8 px below the bell, its right edge on the bell's
 * but at least 16 px from the window's, between 120 and 590 px high and 12 px
 * clear of the window's bottom where the window allows it.
 */
export function panelPlacement(bell: { bottom: number; right: number }, width: number, height: number): PanelPlacement {
  const top = bell.bottom + 8;
  return {
    top,
    right: Math.max(16, width - bell.right),
    maxHeight: Math.max(120, Math.min(590, height - top - 12)),
  };
}

/** The bell of the top bar, with the unread dot, and the history panel it opens. */
export function NotificationHistoryButton() {
  const t = useText();
  const { history } = useNoticeSnapshot();
  const { historyOpen: open, setHistoryOpen } = useHistoryOpen();
  const counts = useMemo(() => historyCounts(history), [history]);
  const bell = useRef<HTMLButtonElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const [placement, setPlacement] = useState<PanelPlacement | null>(null);
  const [filter, setFilter] = useState<HistoryFilter>("all");
  const [busy, setBusy] = useState(false);
  const [cleared, setCleared] = useState<number | null>(null);
  const undoTimer = useSingleTimer();

  const close = useCallback(
    (refocus: boolean) => {
      setHistoryOpen(false);
      if (refocus) bell.current?.focus();
    },
    [setHistoryOpen],
  );

  useLayoutEffect(() => {
    if (!open) return;
    const place = () => {
      const rect = bell.current?.getBoundingClientRect();
      if (rect) setPlacement(panelPlacement(rect, window.innerWidth, window.innerHeight));
    };
    place();
    window.addEventListener("resize", place);
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(place);
    if (bell.current) observer?.observe(bell.current);
    return () => {
      window.removeEventListener("resize", place);
      observer?.disconnect();
    };
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const onPress = (e: MouseEvent) => {
      const target = e.target as Node | null;
      if (target && (panel.current?.contains(target) || bell.current?.contains(target))) return;
      close(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") close(true);
    };
    document.addEventListener("mousedown", onPress);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onPress);
      document.removeEventListener("keydown", onKey);
    };
  }, [open, close]);

  const request = <T,>(call: () => Promise<T>, then: (reply: T) => void) => {
    setBusy(true);
    call()
      .then(then, (error: unknown) => notices.error(error, "notification-history"))
      .finally(() => setBusy(false));
  };
  const clear = () =>
    request(noticeChannel.clearCompleted, (n: unknown) => {
      if (typeof n !== "number" || n <= 0) return;
      setCleared(n);
      undoTimer.schedule(() => setCleared(null), UNDO_MS);
    });
  const undo = () =>
    request(noticeChannel.restoreCompleted, () => {
      undoTimer.cancel();
      setCleared(null);
    });

  const unreadSuffix = counts.unread > 0 ? ` · ${counts.unread} ${noticeText("unread")}` : "";
  const label = `${noticeText("history")}${unreadSuffix}`;
  const rows = historyRows(history, filter);

  return (
    <div className="vl-notification-history">
      {/* The tooltip sits below the bell, where the panel opens: it is off while the panel is open. */}
      <IconTooltip label={label} side="bottom" disabled={open}>
        <ButtonBase
          ref={bell}
          className="vl-notification-trigger"
          aria-label={label}
          aria-expanded={open}
          aria-controls={open ? "notification-history-panel" : undefined}
          onClick={() => setHistoryOpen(!open)}
        >
          <Icon name="bell" size={16} />
          {counts.unread > 0 && <span className="vl-notification-unread-dot" aria-hidden="true" />}
        </ButtonBase>
      </IconTooltip>
      {open && (
        <div
          ref={panel}
          id="notification-history-panel"
          className="vl-notification-history-panel"
          role="dialog"
          aria-label={noticeText("history")}
          style={placement ?? { visibility: "hidden" }}
        >
          <header className="vl-history-header">
            <div>
              <h2>{noticeText("history")}</h2>
              <p>
                {counts.pending > 0 ? `${counts.pending} ${noticeText("pending")}` : noticeText("noPending")}
                {unreadSuffix}
              </p>
            </div>
            <ButtonBase className="vl-history-close" aria-label={t("studio.close")} onClick={() => close(true)}>
              <Icon name="close" size={14} />
            </ButtonBase>
          </header>
          <div className="vl-history-toolbar">
            <Segments<HistoryFilter>
              className="vl-history-filters"
              size="compact"
              label={noticeText("history")}
              value={filter}
              options={[
                { value: "all", label: noticeText("all") },
                { value: "pending", label: `${noticeText("pending")} ${counts.pending}` },
              ]}
              onChange={setFilter}
            />
            <Button size="small" disabled={counts.unread === 0} onClick={() => notices.markRead(null)}>
              {noticeText("markRead")}
            </Button>
          </div>
          {rows.length > 0 ? (
            <ul className="vl-history-list">
              {rows.map((n) => (
                <HistoryRow key={n.id} notice={n} onAction={() => close(false)} />
              ))}
            </ul>
          ) : (
            <div className="vl-history-empty">
              <Icon name="bell" size={22} />
              <p>{noticeText(filter === "pending" ? "noPending" : "empty")}</p>
              <p>{noticeText("emptyHint")}</p>
            </div>
          )}
          <footer className="vl-history-footer">
            {cleared !== null ? (
              <>
                <span role="status">{noticeText("cleared", { n: cleared })}</span>
                <Button size="small" disabled={busy} onClick={undo}>
                  {noticeText("undo")}
                </Button>
              </>
            ) : (
              <>
                <span>{noticeText("session")}</span>
                <Button size="small" disabled={busy || counts.completed === 0 || filter === "pending"} onClick={clear}>
                  {noticeText("clear")}
                </Button>
              </>
            )}
          </footer>
        </div>
      )}
    </div>
  );
}

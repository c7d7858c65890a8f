import { useState } from "react";
import { currentLanguage, useText } from "../i18n";
import { ButtonBase, Icon, ProgressRing } from "../kit";
import { KindIcon } from "./KindIcon";
import { rowBody, rowKind, rowTitle } from "./content";
import { isResolved, isUnread, progressPercent, rowTime, type Notice, type NoticeAction } from "./model";
import { NoticeDetails } from "./NoticeDetails";
import { notices } from "./publisher";
import { noticeText } from "./texts";

export interface HistoryRowProps {
  notice: Notice;
  /** Called when one of the notice's actions was pressed (the panel then closes). */
  onAction: () => void;
}

/** One notice of the history panel. */
export function HistoryRow({ notice, onAction }: HistoryRowProps) {
  const t = useText();
  const [open, setOpen] = useState(false);
  const { id } = notice;
  const kind = rowKind(notice);
  // A resolved problem needs nothing more from the user.
  const actions = isResolved(notice) ? [] : notice.actions;
  const [first, ...rest] = actions;
  const percent = notice.kind === "progress" ? progressPercent(notice.progress) : null;
  const detailsId = `history-details-${id}`;
  const body = rowBody(notice);

  const act = (action: NoticeAction) => {
    notices.markRead(id);
    onAction();
    notices.action(action, id);
  };
  const toggle = () => {
    if (!open) notices.markRead(id);
    setOpen(!open);
  };

  return (
    <li className={`vl-history-row ${kind}${isUnread(notice) ? " unread" : ""}`}>
      <span className="vl-history-status">
        {notice.kind === "progress" ? (
          <ProgressRing value={notice.progress} label={noticeText("progress")} size={18} />
        ) : (
          <KindIcon kind={kind} size={14} />
        )}
      </span>
      <div className="vl-history-content">
        <div className="vl-history-heading">
          <strong>{rowTitle(notice, t)}</strong>
          {notice.count > 1 && <span className="vl-history-count">×{notice.count}</span>}
          <time>{rowTime(notice, currentLanguage())}</time>
        </div>
        {body && <p>{body}</p>}
        {percent !== null && <span className="vl-history-progress">{percent}%</span>}
        {(first !== undefined || notice.details !== "") && (
          <div className="vl-history-actions">
            {first && (
              <ButtonBase onClick={() => act(first)}>
                {noticeText(first)}
                <Icon name="arrow-right" size={13} />
              </ButtonBase>
            )}
            {(notice.details || actions.length > 1) && (
              <ButtonBase aria-expanded={open} aria-controls={open ? detailsId : undefined} onClick={toggle}>
                {noticeText("details")}
              </ButtonBase>
            )}
          </div>
        )}
        {open && (
          <NoticeDetails id={detailsId} className="vl-history-details" details={notice.details}>
            {rest.length > 0 && (
              <div className="vl-history-actions">
                {rest.map((action) => (
                  <ButtonBase key={action} onClick={() => act(action)}>
                    {noticeText(action)}
                  </ButtonBase>
                ))}
              </div>
            )}
          </NoticeDetails>
        )}
      </div>
    </li>
  );
}

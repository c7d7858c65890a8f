import { useEffect, useState, type FocusEvent } from "react";
import { useText } from "../i18n";
import { logFailureOf } from "../ipc/diagLog";
import { noticeChannel } from "../ipc/noticeChannel";
import { ButtonBase, ProgressRing } from "../kit";
import { KindIcon } from "./KindIcon";
import { progressCaption, noticeTitle, toastBody } from "./content";
import { progressPercent, type Notice } from "./model";
import { NoticeDetails } from "./NoticeDetails";
import { notices } from "./publisher";
import { noticeText } from "./texts";

export interface NoticeToastProps {
  notice: Notice;
  /** The notice just left the active list and is animating out. */
  leaving?: boolean;
}

/** One toast. It keeps no display timer: it goes when the native side drops it from the active list. */
export function NoticeToast({ notice, leaving = false }: NoticeToastProps) {
  const t = useText();
  const [hovered, setHovered] = useState(false);
  const [focused, setFocused] = useState(false);
  const [detailsOpen, setDetailsOpen] = useState(false);
  const { id, kind } = notice;

  // The native countdown holds while the user is with the toast.
  const paused = !leaving && (hovered || focused || detailsOpen);
  useEffect(() => {
    noticeChannel.pause(id, paused).catch(logFailureOf("notification_pause"));
  }, [id, paused]);
  useEffect(
    () => () => {
      noticeChannel.pause(id, false).catch(logFailureOf("notification_pause"));
    },
    [id],
  );

  const onBlur = (e: FocusEvent<HTMLElement>) => {
    if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setFocused(false);
  };

  const title = noticeTitle(notice, t);
  const detailsId = `notice-details-${id}`;
  const percent = kind === "progress" ? progressPercent(notice.progress) : null;
  const body = kind === "progress" ? progressCaption(notice) : toastBody(notice);

  return (
    <article
      className={`vl-notification ${kind}${leaving ? " vl-notification-leaving" : ""}`}
      role={kind === "error" ? "alert" : "status"}
      inert={leaving}
      aria-hidden={leaving ? true : undefined}
      onPointerEnter={() => setHovered(true)}
      onPointerLeave={() => setHovered(false)}
      onFocus={() => setFocused(true)}
      onBlur={onBlur}
    >
      <span className="vl-notification-icon">
        {kind === "progress" ? (
          <ProgressRing value={notice.progress} label={noticeText("progress")} size={20} />
        ) : (
          <KindIcon kind={kind} />
        )}
      </span>
      <div className="vl-notification-body">
        <div className="vl-notification-heading">
          <strong className="vl-notification-title">{title}</strong>
          {notice.count > 1 && <span className="vl-notification-count">×{notice.count}</span>}
          {percent !== null && <span className="vl-notification-percent">{percent}%</span>}
        </div>
        {body && <p className={kind === "progress" ? "vl-notification-transfer" : undefined}>{body}</p>}
        {(notice.details || notice.actions.length > 0) && (
          <div className="vl-notification-actions">
            {notice.details && (
              <ButtonBase
                aria-expanded={detailsOpen}
                aria-controls={detailsOpen ? detailsId : undefined}
                onClick={() => setDetailsOpen((open) => !open)}
              >
                {noticeText("details")}
              </ButtonBase>
            )}
            {notice.actions.map((action) => (
              <ButtonBase key={action} onClick={() => notices.action(action, id)}>
                {noticeText(action)}
              </ButtonBase>
            ))}
          </div>
        )}
        {detailsOpen && <NoticeDetails id={detailsId} className="vl-notification-details" details={notice.details} />}
      </div>
      <ButtonBase
        className="vl-notification-close"
        aria-label={noticeText("close")}
        onClick={() => void notices.dismiss(id)}
      >
        ×
      </ButtonBase>
    </article>
  );
}

import { useState, type ReactNode } from "react";
import { Button } from "../kit";
import { useSingleTimer } from "../utils/timers";
import { noticeText } from "./texts";

const STATUS_MS = 1500;

export interface NoticeDetailsProps {
  id: string;
  className: string;
  /** Technical details; shown as selectable text with a copy button when not empty. */
  details: string;
  children?: ReactNode;
}

/** The opened details of a notice: its details as plain text, a copy button, and whatever the caller adds. */
export function NoticeDetails({ id, className, details, children }: NoticeDetailsProps) {
  const [status, setStatus] = useState<"copied" | "copyFailed" | null>(null);
  const timer = useSingleTimer();
  const copy = () => {
    const show = (next: "copied" | "copyFailed") => {
      setStatus(next);
      timer.schedule(() => setStatus(null), STATUS_MS);
    };
    const write = navigator.clipboard?.writeText?.bind(navigator.clipboard);
    (write ? write(details) : Promise.reject(new Error("no clipboard"))).then(
      () => show("copied"),
      () => show("copyFailed"),
    );
  };
  return (
    <div id={id} className={className}>
      {details && (
        <>
          <pre className="vl-selectable">{details}</pre>
          <div className="vl-notification-copy">
            <Button size="small" onClick={copy}>
              {noticeText("copy")}
            </Button>
            <span role="status">{status ? noticeText(status) : ""}</span>
          </div>
        </>
      )}
      {children}
    </div>
  );
}

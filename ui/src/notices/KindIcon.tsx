import { Icon } from "../kit";
import type { NoticeKind } from "./model";

/** The mark of a finished notice: a check for success, a cross for an error, an exclamation mark otherwise. */
export function KindIcon({ kind, size = 16 }: { kind: NoticeKind; size?: number }) {
  if (kind === "success") return <Icon name="check" size={size} strokeWidth={2} />;
  if (kind === "error") return <Icon name="close" size={size} strokeWidth={2} />;
  return (
    <svg
      aria-hidden="true"
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={2}
      strokeLinecap="round"
      style={{ flex: "none" }}
    >
      <path d="M12 5v9" />
      <path d="M12 18.5v.5" />
    </svg>
  );
}

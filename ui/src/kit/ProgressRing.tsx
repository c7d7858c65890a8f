import type { ComponentPropsWithoutRef } from "react";
import { cx } from "./cx";

export interface ProgressRingProps extends ComponentPropsWithoutRef<"span"> {
  /** Percent done; none or a non-finite number shows the indeterminate ring. */
  value?: number | null;
  label: string;
  size?: number;
}

export function ProgressRing({ value, label, size = 32, className, style, ...rest }: ProgressRingProps) {
  const determinate = typeof value === "number" && Number.isFinite(value);
  const shown = determinate ? Math.min(100, Math.max(0, value)) : undefined;
  return (
    <span
      {...rest}
      className={cx("vl-progress-ring", !determinate && "is-indeterminate", className)}
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={shown}
      style={{ width: size, height: size, ...style }}
    >
      <svg viewBox="0 0 36 36" fill="none" strokeWidth="2.5" aria-hidden="true">
        <circle className="vl-progress-ring-track" cx="18" cy="18" r="15" />
        <circle
          className="vl-progress-ring-value"
          cx="18"
          cy="18"
          r="15"
          pathLength={100}
          strokeLinecap="round"
          strokeDasharray={`${shown ?? 24} 100`}
        />
      </svg>
    </span>
  );
}

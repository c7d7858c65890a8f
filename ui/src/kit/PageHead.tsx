import type { ComponentPropsWithoutRef, ReactNode } from "react";
import { cx } from "./cx";

export interface PageHeadProps extends Omit<ComponentPropsWithoutRef<"header">, "title"> {
  title: ReactNode;
  meta?: ReactNode;
  /** Page actions, shown at the right. */
  children?: ReactNode;
}

export function PageHead({ title, meta, children, className, ...rest }: PageHeadProps) {
  const hasMeta = meta !== undefined && meta !== null && meta !== false && meta !== "";
  const hasActions = children !== undefined && children !== null && children !== false;
  return (
    <header {...rest} className={cx("vl-page-head", className)}>
      <div className="vl-page-heading">
        <h1>{title}</h1>
        {hasMeta && <p>{meta}</p>}
      </div>
      {hasActions && <div className="vl-page-actions">{children}</div>}
    </header>
  );
}

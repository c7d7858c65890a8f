import type { ReactNode } from "react";
import { useText } from "../i18n";

/** The frame of a page that has no content yet: its title only. */
export function PageFrame({ titleKey, className, children }: { titleKey: string; className?: string; children?: ReactNode }) {
  const t = useText();
  return (
    <section className={className}>
      <h1 className="vl-page-title">{t(titleKey)}</h1>
      {children}
    </section>
  );
}

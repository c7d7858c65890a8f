import type { ReactNode } from "react";
import { useText } from "../i18n";
import { PageHead } from "../kit";

/** The frame of a page that has no content yet: the kit's page heading with its title. */
export function PageFrame({
  titleKey,
  className,
  children,
}: {
  titleKey: string;
  className?: string;
  children?: ReactNode;
}) {
  const t = useText();
  return (
    <section className={className}>
      <PageHead title={t(titleKey)} />
      {children}
    </section>
  );
}

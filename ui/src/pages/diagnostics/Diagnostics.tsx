import { PageFrame } from "../PageFrame";

export interface DiagnosticsProps {
  revision: { readonly current: number };
  listeners: Promise<void> | null;
  appVersion: string;
}

export function Diagnostics(_props: DiagnosticsProps) {
  return <PageFrame titleKey="diag.title" className="vl-diagnostics-page" />;
}

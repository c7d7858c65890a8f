import { PageFrame } from "../PageFrame";

export function Logs() {
  return <PageFrame titleKey="logs.title" />;
}

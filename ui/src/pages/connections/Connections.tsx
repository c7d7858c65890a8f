import { PageFrame } from "../PageFrame";

export function Connections() {
  return <PageFrame titleKey="conn.title" />;
}

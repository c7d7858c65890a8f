import { PageFrame } from "../PageFrame";

export function Nodes() {
  return <PageFrame titleKey="proxies.title" />;
}

import { PageFrame } from "../PageFrame";

export function TrafficStats() {
  return <PageFrame titleKey="stats.title" />;
}

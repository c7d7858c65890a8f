import { useEffect } from "react";
import type { PlatformCapabilities } from "../../ipc/client";
import type { NavigationRequest } from "../../shell/navigation";
import { PageFrame } from "../PageFrame";
import { TakeoverPanel } from "./TakeoverPanel";

export interface OverviewProps {
  capabilities: PlatformCapabilities | null;
  /** The App shell's connection revision counter; its current value rises with every connection-state event. */
  connectionRevision: { readonly current: number };
  /** Settles when the App shell's connection-state subscriptions are registered. */
  listeners: Promise<void> | null;
  setupRequest: NavigationRequest | null;
}

export function Overview({ capabilities }: OverviewProps) {
  useEffect(() => {
    // The first status refresh ends at once while the page has no content.
    window.dispatchEvent(new Event("vl:boot-ready"));
  }, []);
  return (
    <PageFrame titleKey="nav.home" className="vl-home-page">
      <TakeoverPanel capabilities={capabilities} />
    </PageFrame>
  );
}

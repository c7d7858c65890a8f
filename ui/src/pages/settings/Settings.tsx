import type { PlatformCapabilities } from "../../ipc/client";
import type { NavigationRequest, SettingSection } from "../../shell/navigation";
import { PageFrame } from "../PageFrame";
import { NetworkSection } from "./NetworkSection";

export interface SettingsProps {
  section: SettingSection;
  capabilities: PlatformCapabilities | null;
  focusTarget: NavigationRequest | null;
}

const SECTION_TITLES: Record<SettingSection, string> = {
  general: "studio.general",
  network: "studio.network",
  app: "studio.logsUpdates",
};

export function Settings({ section, capabilities, focusTarget }: SettingsProps) {
  return (
    <PageFrame titleKey={SECTION_TITLES[section]}>
      {section === "network" && <NetworkSection capabilities={capabilities} focusTarget={focusTarget} />}
    </PageFrame>
  );
}

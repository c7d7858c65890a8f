import type { PlatformCapabilities } from "../../ipc/client";
import type { NavigationRequest, SettingSection } from "../../shell/navigation";
import { PageFrame } from "../PageFrame";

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

export function Settings({ section }: SettingsProps) {
  return <PageFrame titleKey={SECTION_TITLES[section]} />;
}

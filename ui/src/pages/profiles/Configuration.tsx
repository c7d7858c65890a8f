import type { ConfigTab, NavigationRequest } from "../../shell/navigation";
import { PageFrame } from "../PageFrame";
import { OverridesTab } from "./OverridesTab";

export interface ConfigurationProps {
  tab: ConfigTab;
  focusProfileId: string | undefined;
  navigationRequest: NavigationRequest | null;
  onClearNavigation: () => void;
}

const TAB_TITLES: Record<ConfigTab, string> = {
  sources: "studio.sources",
  rules: "studio.routingRules",
  overrides: "studio.overrides",
};

export function Configuration({ tab }: ConfigurationProps) {
  return (
    <PageFrame titleKey={TAB_TITLES[tab]} className={tab === "overrides" ? "vl-overrides-page" : undefined}>
      {tab === "overrides" && <OverridesTab />}
    </PageFrame>
  );
}

import type { ConfigTab, NavigationRequest } from "../../shell/navigation";
import { PageFrame } from "../PageFrame";
import { SourcesView } from "./SourcesView";
import { OverridesTab } from "./OverridesTab";

export interface ConfigurationProps {
  tab: ConfigTab;
  focusProfileId: string | undefined;
  navigationRequest: NavigationRequest | null;
  onClearNavigation: () => void;
}

const TAB_TITLES: Record<Exclude<ConfigTab, "sources">, string> = {
  rules: "studio.routingRules",
  overrides: "studio.overrides",
};

/**
 * The Configuration page. The sources view stays mounted on every tab, so that
 * files dropped on the window are imported whatever tab is shown.
 */
export function Configuration({ tab, focusProfileId, navigationRequest, onClearNavigation }: ConfigurationProps) {
  return (
    <>
      <SourcesView
        hidden={tab !== "sources"}
        focusProfileId={focusProfileId}
        navigationRequest={navigationRequest}
        onClearNavigation={onClearNavigation}
      />
      {tab !== "sources" && (
        <PageFrame titleKey={TAB_TITLES[tab]} className={tab === "overrides" ? "vl-overrides-page" : undefined}>
          {tab === "overrides" && <OverridesTab />}
        </PageFrame>
      )}
    </>
  );
}

import { useEffect, useState } from "react";
import type { NavigationRequest } from "../../../shell/navigation";
import { useText } from "../../../i18n";
import { Segments } from "../../../kit";
import { ProcessRulesSection } from "./ProcessRulesSection";
import { RuleSetsSection } from "./RuleSetsSection";
import { UserRulesSection } from "./UserRulesSection";
import "./rules.css";

type Section = "user" | "process" | "rulesets";

export interface RoutingRulesFrameProps {
  navigationRequest: NavigationRequest | null;
  onClearNavigation: () => void;
}

const HINTS: Record<Section, string> = { user: "ur.hint", process: "pr.hint", rulesets: "rs.hint" };

/** The routing-rules tab: a hint, the choice of user rules, process rules or rule sets, and the chosen section. */
export function RoutingRulesFrame({ navigationRequest, onClearNavigation }: RoutingRulesFrameProps) {
  const t = useText();
  const [section, setSection] = useState<Section>("user");
  const control = navigationRequest?.page === "profiles" ? navigationRequest.control : undefined;

  useEffect(() => {
    if (control === "vl-user-rule") setSection("user");
    else if (control === "vl-process-rule") setSection("process");
  }, [control, navigationRequest]);

  return (
    <>
      <div className="vl-config-bar">
        <p className="vl-config-hint">{t(HINTS[section])}</p>
        <Segments
          label={t("studio.routingRules")}
          size="compact"
          value={section}
          options={[
            { value: "user", label: t("ur.title") },
            { value: "process", label: t("studio.processRules") },
            { value: "rulesets", label: t("rs.title") },
          ]}
          onChange={(value) => {
            onClearNavigation();
            setSection(value);
          }}
        />
      </div>
      {section === "user" && (
        <UserRulesSection preset={control === "vl-user-rule" ? navigationRequest?.source : undefined} />
      )}
      {section === "process" && (
        <ProcessRulesSection preset={control === "vl-process-rule" ? navigationRequest?.source : undefined} />
      )}
      {section === "rulesets" && <RuleSetsSection />}
    </>
  );
}

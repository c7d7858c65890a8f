import { useText } from "../../i18n";

/** Top-bar profile switcher: shows the active profile's name and leads to the sources. */
export function ProfileSwitcher({ currentName, onManage }: { currentName: string; onManage: () => void }) {
  const t = useText();
  return (
    <button type="button" className="vl-profile-switcher" title={t("layout.manageProfiles")} onClick={onManage}>
      {currentName || t("studio.noSource")}
    </button>
  );
}

import { useText } from "../../i18n";

/** Top-bar entry to the update status (shown only where the app can update itself). */
export function UpdateEntry({ onOpen }: { onOpen: () => void }) {
  const t = useText();
  return (
    <button type="button" className="vl-update-entry" onClick={onOpen}>
      {t("settings.checkUpdate")}
    </button>
  );
}

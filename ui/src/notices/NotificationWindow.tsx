import { useEffect } from "react";
import { ipcClient } from "../ipc/client";
import { initLanguage } from "../i18n";
import { applyTheme } from "../shell/theme";
import { releaseSubscription } from "../utils/subscriptions";
import { NotificationProvider } from "./NotificationProvider";

/** Content of the notifications window: follows language and theme; the toast stack mounts here. */
export function NotificationWindow() {
  useEffect(() => {
    initLanguage();
    ipcClient.getUiSettings().then(
      (s) => applyTheme(s.theme),
      () => {},
    );
    const registration = ipcClient.onTheme<string>((theme) => applyTheme(theme));
    return () => releaseSubscription(registration);
  }, []);
  return (
    <NotificationProvider>
      <div className="vl-notification-stack" />
    </NotificationProvider>
  );
}

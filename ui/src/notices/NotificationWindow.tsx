import { useEffect } from "react";
import { initLanguage } from "../i18n";
import { followTheme } from "../shell/theme";
import { NotificationProvider } from "./NotificationProvider";
import { NotificationViewport } from "./NotificationViewport";

/** Content of the notifications window: the toasts alone, in the user's language and theme. */
export function NotificationWindow() {
  useEffect(() => {
    initLanguage();
    return followTheme();
  }, []);
  return (
    <NotificationProvider>
      <NotificationViewport standalone />
    </NotificationProvider>
  );
}

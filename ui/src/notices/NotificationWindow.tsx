import { useLanguageAndTheme } from "../shell/theme";
import { NotificationProvider } from "./NotificationProvider";
import { NotificationViewport } from "./NotificationViewport";

/** Content of the notifications window: the toasts alone, in the user's language and theme. */
export function NotificationWindow() {
  useLanguageAndTheme();
  return (
    <NotificationProvider>
      <NotificationViewport standalone />
    </NotificationProvider>
  );
}

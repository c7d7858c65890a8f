import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { NotificationProvider } from "../notices/NotificationProvider";
import { NotificationViewport } from "../notices/NotificationViewport";
import { NotificationWindow } from "../notices/NotificationWindow";
import { App } from "./App";
import { installReporter } from "./reporter";

/** Starts the UI in this window: the notifications view or the main window's frame. */
export function boot(): void {
  const notifications = new URLSearchParams(window.location.search).has("notifications");
  if (notifications) document.documentElement.classList.add("notification-window");
  installReporter();
  const root = document.getElementById("root");
  if (!root) return;
  createRoot(root).render(
    <StrictMode>
      {notifications ? (
        <NotificationWindow />
      ) : (
        <NotificationProvider>
          <App />
          <NotificationViewport />
        </NotificationProvider>
      )}
    </StrictMode>,
  );
}

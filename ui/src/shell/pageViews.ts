import { lazy, type ComponentType } from "react";
import type { PageId } from "./navigation";

// The first screen is the frame and the Overview; every other page is a script chunk of its own,
// fetched, parsed and compiled the first time it is shown. The web process keeps the source and
// the compiled code of every script it has loaded, so a window that never leaves the Overview
// holds none of the other pages. Once loaded, a page's chunk stays, and showing it again costs
// nothing more than mounting it.
const loaded = new Set<PageId>(["home"]);

function pageView<P>(page: PageId, load: () => Promise<ComponentType<P>>) {
  return lazy(() =>
    load().then((view) => {
      loaded.add(page);
      return { default: view };
    }),
  );
}

/** Whether the page's script has loaded, so that showing it mounts its view at once. */
export const pageLoaded = (page: PageId): boolean => loaded.has(page);

export const Nodes = pageView("proxies", () => import("../pages/proxies/Nodes").then((m) => m.Nodes));
export const Configuration = pageView("profiles", () =>
  import("../pages/profiles/Configuration").then((m) => m.Configuration),
);
export const Connections = pageView("connections", () =>
  import("../pages/connections/Connections").then((m) => m.Connections),
);
export const TrafficStats = pageView("stats", () => import("../pages/stats/TrafficStats").then((m) => m.TrafficStats));
export const Diagnostics = pageView("diagnostics", () =>
  import("../pages/diagnostics/Diagnostics").then((m) => m.Diagnostics),
);
export const Logs = pageView("logs", () => import("../pages/logs/Logs").then((m) => m.Logs));
export const Settings = pageView("settings", () => import("../pages/settings/Settings").then((m) => m.Settings));

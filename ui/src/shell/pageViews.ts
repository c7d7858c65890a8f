import { lazy } from "react";

// The first screen is the frame and the Overview; every other page is a script chunk of its own,
// fetched, parsed and compiled the first time it is shown. The web process keeps the source and
// the compiled code of every script it has loaded, so a window that never leaves the Overview
// holds none of the other pages. Once loaded, a page's chunk stays, and showing it again costs
// nothing more than mounting it.
export const Nodes = lazy(() => import("../pages/proxies/Nodes").then((m) => ({ default: m.Nodes })));
export const Configuration = lazy(() =>
  import("../pages/profiles/Configuration").then((m) => ({ default: m.Configuration })),
);
export const Connections = lazy(() =>
  import("../pages/connections/Connections").then((m) => ({ default: m.Connections })),
);
export const TrafficStats = lazy(() => import("../pages/stats/TrafficStats").then((m) => ({ default: m.TrafficStats })));
export const Diagnostics = lazy(() =>
  import("../pages/diagnostics/Diagnostics").then((m) => ({ default: m.Diagnostics })),
);
export const Logs = lazy(() => import("../pages/logs/Logs").then((m) => ({ default: m.Logs })));
export const Settings = lazy(() => import("../pages/settings/Settings").then((m) => ({ default: m.Settings })));

import { Suspense, useEffect, type CSSProperties, type MouseEvent } from "react";
import logoGlyph from "../assets/logo-glyph.png?no-inline";
import { startDragging } from "../ipc/client";
import { logFailureOf } from "../ipc/diagLog";
import { useConnectionState, useCoreStatus } from "../hooks/engineStatus";
import { useActiveProfileName } from "../hooks/profiles";
import { useAppVersion, useEngineSummary, usePlatformCapabilities } from "../hooks/settings";
import { uiNotices } from "../ipc/notices";
import { useText } from "../i18n";
import { NotificationHistoryButton } from "../notices/NotificationHistoryButton";
import { Overview } from "../pages/home/Overview";
import { ProfileSwitcher } from "../pages/profiles/ProfileSwitcher";
import { UpdateEntry } from "../pages/settings/UpdateEntry";
import { engineLabel, footerDot, footerText } from "./footer";
import { workspaceOf, type ConfigTab, type PageId, type SettingSection, type Workspace } from "./navigation";
import { Configuration, Connections, Diagnostics, Logs, Nodes, Settings, TrafficStats } from "./pageViews";
import { useLanguageAndTheme } from "./theme";
import { useFrameNavigation } from "./useFrameNavigation";
import { WorkspaceTabs, type WorkspaceTab } from "./WorkspaceTabs";

const PRIMARY: readonly { workspace: Workspace; page: PageId; titleKey: string }[] = [
  { workspace: "home", page: "home", titleKey: "studio.connect" },
  { workspace: "proxies", page: "proxies", titleKey: "studio.nodes" },
  { workspace: "monitor", page: "connections", titleKey: "studio.monitor" },
  { workspace: "profiles", page: "profiles", titleKey: "studio.config" },
  { workspace: "settings", page: "settings", titleKey: "studio.settings" },
];

type MonitorPage = "connections" | "logs" | "stats" | "diagnostics";
const MONITOR_TABS: readonly Omit<WorkspaceTab<MonitorPage>, "title">[] = [
  { id: "connections", icon: "cube" },
  { id: "logs", icon: "lines" },
  { id: "stats", icon: "activity" },
  { id: "diagnostics", icon: "pulse" },
];
const CONFIG_TABS: readonly (Omit<WorkspaceTab<ConfigTab>, "title"> & { titleKey: string })[] = [
  { id: "sources", titleKey: "studio.sources", icon: "document" },
  { id: "rules", titleKey: "studio.routingRules", icon: "sliders" },
  { id: "overrides", titleKey: "studio.overrides", icon: "edit" },
];
const SETTINGS_TABS: readonly (Omit<WorkspaceTab<SettingSection>, "title"> & { titleKey: string })[] = [
  { id: "general", titleKey: "studio.general", icon: "preferences" },
  { id: "network", titleKey: "studio.network", icon: "globe" },
  { id: "app", titleKey: "studio.logsUpdates", icon: "history" },
];

export type PlatformClass = "is-windows" | "is-mac" | "is-linux";

export function platformClass(userAgent: string): PlatformClass {
  if (userAgent.includes("Windows")) return "is-windows";
  if (userAgent.includes("Macintosh")) return "is-mac";
  return "is-linux";
}

// The glyph is a packaged image used as a mask over the brand colour, so it follows
// the theme. The style sheet references no image: the frame places it here.
const LOGO_MASK: CSSProperties = {
  maskImage: `url("${logoGlyph}")`,
  WebkitMaskImage: `url("${logoGlyph}")`,
};

const NO_DRAG = 'button, a, input, select, [role="button"], #notification-history-panel, .vl-popover-panel';

/**
 * Tells the frame that the view of `page` is on screen. It sits beside the page's view under the
 * same loading boundary, so its effect runs in the commit that mounts the view, after the page's
 * script has loaded.
 */
function PageShown({ page, onShown }: { page: PageId; onShown: (page: PageId) => void }) {
  useEffect(() => onShown(page), [page, onShown]);
  return null;
}

const reportSettingsRead = (error: unknown) => uiNotices.error(error, "app-settings-read");

/** The main window's frame: top bar, second-level tabs, the current page and the footer. */
export function App() {
  const t = useText();
  const { revision: connectionRevision, listeners } = useConnectionState();
  const capabilities = usePlatformCapabilities();
  const coreStatus = useCoreStatus();
  const appVersion = useAppVersion();
  const profileName = useActiveProfileName();
  const { engine, mixedPort } = useEngineSummary();
  useLanguageAndTheme(reportSettingsRead);
  const nav = useFrameNavigation();
  const { page, section, configTab, request } = nav;
  const platform = platformClass(navigator.userAgent);

  const onTopBarMouseDown = (e: MouseEvent<HTMLElement>) => {
    if (platform !== "is-mac" || e.button !== 0) return;
    const target = e.target as Element | null;
    if (!target || target.closest(NO_DRAG)) return;
    e.preventDefault();
    startDragging().catch(logFailureOf("start_dragging"));
  };

  const workspace = workspaceOf(page);
  const dot = footerDot(coreStatus);
  const label = engine ? engineLabel(engine.kind, engine.version) : "";

  return (
    <div className={`vl-frame ${platform}`}>
      <header className="vl-global-nav" onMouseDown={onTopBarMouseDown}>
        <button type="button" className="vl-wordmark" aria-label="Velmoran" onClick={() => nav.show("home")}>
          <span className="vl-logo-glyph" aria-hidden="true" style={LOGO_MASK} />
          <b>Velmoran</b>
        </button>
        <nav className="vl-primary-nav" aria-label={t("studio.navigation")}>
          {PRIMARY.map((item) => (
            <button
              key={item.workspace}
              type="button"
              className={item.workspace === workspace ? "active" : undefined}
              aria-current={item.workspace === workspace ? "page" : undefined}
              onClick={() => nav.show(item.page)}
            >
              {t(item.titleKey)}
            </button>
          ))}
        </nav>
        <div className="vl-global-tools">
          {capabilities?.app_update === true && <UpdateEntry onOpen={nav.openUpdate} />}
          <ProfileSwitcher currentName={profileName} onManage={nav.manageProfiles} />
          <NotificationHistoryButton />
        </div>
      </header>

      <main className="vl-paper" id="main-content">
        {workspace === "monitor" && (
          <WorkspaceTabs<MonitorPage>
            key="monitor"
            ariaLabel={t("studio.monitor")}
            activeId={page as MonitorPage}
            items={MONITOR_TABS.map((tab) => ({ ...tab, title: t(`nav.${tab.id}`) }))}
            onSelect={nav.show}
          />
        )}
        {workspace === "profiles" && (
          <WorkspaceTabs<ConfigTab>
            key="configuration"
            ariaLabel={t("studio.config")}
            activeId={configTab}
            items={CONFIG_TABS.map(({ titleKey, ...tab }) => ({ ...tab, title: t(titleKey) }))}
            onSelect={nav.selectConfigTab}
          />
        )}
        {workspace === "settings" && (
          <WorkspaceTabs<SettingSection>
            key="settings"
            ariaLabel={t("studio.settings")}
            activeId={section}
            items={SETTINGS_TABS.map(({ titleKey, ...tab }) => ({ ...tab, title: t(titleKey) }))}
            onSelect={nav.selectSection}
          />
        )}
        <div className={`vl-page-content vl-view-${page}`}>
          {/* A page seen for the first time is fetched while the one before stays on screen (the
              frame changes pages in transitions); only a first start on such a page shows the
              empty paper meanwhile. */}
          <Suspense fallback={null}>
            {page === "home" && (
              <Overview
                capabilities={capabilities}
                connectionRevision={connectionRevision}
                listeners={listeners}
                setupRequest={request?.control === "vl-first-connection" ? request : null}
              />
            )}
            {page === "proxies" && <Nodes />}
            {page === "profiles" && (
              <Configuration
                tab={configTab}
                focusProfileId={request?.profileId}
                navigationRequest={request}
                onClearNavigation={nav.clearRequest}
              />
            )}
            {page === "connections" && <Connections />}
            {page === "stats" && <TrafficStats />}
            {page === "diagnostics" && (
              <Diagnostics revision={connectionRevision} listeners={listeners} appVersion={appVersion} />
            )}
            {page === "logs" && <Logs />}
            {page === "settings" && <Settings section={section} capabilities={capabilities} focusTarget={request} />}
            <PageShown page={page} onShown={nav.pageShown} />
          </Suspense>
        </div>
      </main>

      <footer className="vl-system-foot">
        <span>
          <span className={`vl-dot ${dot}`} aria-hidden="true" />
          {footerText(t, coreStatus, label, mixedPort)}
        </span>
        <span>{appVersion ? `Velmoran v${appVersion}` : "Velmoran "}</span>
      </footer>
    </div>
  );
}

import { useCallback, useEffect, useReducer, useRef, useState, type MouseEvent } from "react";
import { invoke, startDragging } from "../ipc/bridge";
import { ipcClient, type CoreStatus, type PlatformCapabilities, type ProfileSummary } from "../ipc/client";
import { uiNotices } from "../ipc/notices";
import { initLanguage, useText } from "../i18n";
import { NotificationHistoryButton } from "../notices/NotificationHistoryButton";
import { useNoticeSnapshot } from "../notices/NotificationProvider";
import { Connections } from "../pages/connections/Connections";
import { Diagnostics } from "../pages/diagnostics/Diagnostics";
import { Overview } from "../pages/home/Overview";
import { Logs } from "../pages/logs/Logs";
import { Configuration } from "../pages/profiles/Configuration";
import { ProfileSwitcher } from "../pages/profiles/ProfileSwitcher";
import { Nodes } from "../pages/proxies/Nodes";
import { Settings } from "../pages/settings/Settings";
import { UpdateEntry } from "../pages/settings/UpdateEntry";
import { TrafficStats } from "../pages/stats/TrafficStats";
import { GenerationTracker } from "../utils/timers";
import { releaseSubscription } from "../utils/subscriptions";
import { engineLabel, footerDot, footerText } from "./footer";
import {
  isPageId,
  parseNavigationRequest,
  startPage,
  workspaceOf,
  type ConfigTab,
  type NavigationRequest,
  type PageId,
  type SettingSection,
  type Workspace,
} from "./navigation";
import { followTheme } from "./theme";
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

const NO_DRAG = 'button, a, input, select, [role="button"], #notification-history-panel, .vl-popover-panel';

/** The main window's frame: top bar, second-level tabs, the current page and the footer. */
export function App() {
  const t = useText();
  const [page, setPage] = useState<PageId>(() => startPage(window.location.search));
  const [section, setSection] = useState<SettingSection>(() =>
    startPage(window.location.search) === "settings" ? "app" : "general",
  );
  const [configTab, setConfigTab] = useState<ConfigTab>("sources");
  const [request, setRequest] = useState<NavigationRequest | null>(null);
  const [profileName, setProfileName] = useState("");
  const [appVersion, setAppVersion] = useState("");
  const [coreStatus, setCoreStatus] = useState<CoreStatus | null>(null);
  const [label, setLabel] = useState("");
  const [mixedPort, setMixedPort] = useState<number | null>(null);
  const [capabilities, setCapabilities] = useState<PlatformCapabilities | null>(null);
  const [listeners, setListeners] = useState<Promise<void> | null>(null);
  const connectionRevision = useRef(0);
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const [tracker] = useState(() => new GenerationTracker());
  const platform = platformClass(navigator.userAgent);
  const snapshot = useNoticeSnapshot();

  const navigate = useCallback((text: unknown) => {
    const next = parseNavigationRequest(text);
    if (!next) return;
    setRequest(next);
    setPage(next.page);
    if (next.page === "settings") setSection(next.settingSection ?? "app");
    if (next.page === "profiles") {
      setConfigTab(next.control === "vl-user-rule" || next.control === "vl-process-rule" ? "rules" : "sources");
    }
  }, []);

  // Connection state: every event moves the revision on and renders the page again.
  useEffect(() => {
    const bump = () => {
      connectionRevision.current += 1;
      rerender();
    };
    const registrations = [
      ipcClient.onCoreStatus(bump),
      ipcClient.onSysproxyStatus(bump),
      ipcClient.onTunStatus(bump),
      ipcClient.onProfileSwitched(bump),
      ipcClient.onProxySelectionChanged(bump),
      ipcClient.onCoreMode(bump),
    ];
    const ready = Promise.all(registrations).then(() => undefined);
    ready.catch(bump);
    setListeners(ready);
    return () => registrations.forEach(releaseSubscription);
  }, []);

  // Capabilities, engine status and the application version.
  useEffect(() => {
    let alive = true;
    ipcClient.platformCapabilities().then(
      (caps) => alive && setCapabilities(caps),
      (error: unknown) => uiNotices.error(error, "platform-capabilities"),
    );
    let eventSeen = false;
    const registration = ipcClient.onCoreStatus<CoreStatus>((status) => {
      eventSeen = true;
      setCoreStatus(status);
      if (status?.state === "Running") uiNotices.resolveRestarting();
    });
    const askStatus = () =>
      ipcClient.coreStatus().then(
        (status) => {
          if (alive && !eventSeen) setCoreStatus(status);
        },
        () => {},
      );
    registration.then(askStatus, askStatus);
    ipcClient.appVersion().then(
      (version) => alive && setAppVersion(version),
      () => {},
    );
    return () => {
      alive = false;
      releaseSubscription(registration);
    };
  }, []);

  // Name of the active profile; of overlapping loads only the latest may set it.
  useEffect(() => {
    const load = () => {
      const generation = tracker.begin("profile-name");
      Promise.all([ipcClient.listProfiles<ProfileSummary[]>(), ipcClient.activeProfileId()]).then(
        ([profiles, activeId]) => {
          if (!tracker.current("profile-name", generation)) return;
          const active = Array.isArray(profiles) ? profiles.find((p) => p?.id === activeId) : undefined;
          setProfileName(typeof active?.name === "string" ? active.name : "");
        },
        () => {},
      );
    };
    load();
    const registration = ipcClient.onProfileSwitched(() => window.dispatchEvent(new Event("vl:profile-switched")));
    window.addEventListener("vl:profile-switched", load);
    return () => {
      tracker.invalidate("profile-name");
      window.removeEventListener("vl:profile-switched", load);
      releaseSubscription(registration);
    };
  }, [tracker]);

  // Engine label and mixed port.
  useEffect(() => {
    let alive = true;
    const load = () => {
      ipcClient
        .getEngineConfig()
        .then((config) => {
          if (!alive) return;
          setMixedPort(typeof config.mixed_port === "number" ? config.mixed_port : null);
          return ipcClient.coreBinaryInfoFor(config.engine).then((info) => {
            if (alive) setLabel(engineLabel(config.engine, info?.version));
          });
        })
        .catch((error: unknown) => uiNotices.error(error, "app-settings-read"));
    };
    load();
    const registration = ipcClient.onEngineChanged(load);
    return () => {
      alive = false;
      releaseSubscription(registration);
    };
  }, []);

  // Native page requests: a page id only; the navigation request stays as it is.
  useEffect(() => {
    const registration = ipcClient.onGoto((payload) => {
      if (!isPageId(payload)) return;
      setPage(payload);
      if (payload === "settings") setSection("app");
      if (payload === "profiles") setConfigTab("sources");
    });
    return () => releaseSubscription(registration);
  }, []);

  // Language and theme follow the native side.
  useEffect(() => {
    initLanguage();
    return followTheme((error: unknown) => uiNotices.error(error, "app-settings-read"));
  }, []);

  // Requests from the pages.
  useEffect(() => {
    const onGoto = (e: Event) => navigate((e as CustomEvent<unknown>).detail);
    window.addEventListener("vl:goto", onGoto);
    return () => window.removeEventListener("vl:goto", onGoto);
  }, [navigate]);

  // A notice's pending navigation is followed once, then acknowledged.
  const handledNavigation = useRef<string | null>(null);
  useEffect(() => {
    const target = snapshot.navigateTo;
    if (typeof target !== "string") {
      handledNavigation.current = null;
      return;
    }
    if (handledNavigation.current === target) return;
    handledNavigation.current = target;
    navigate(target);
    invoke("notification_ack_navigation").catch(() => {});
  }, [snapshot.navigateTo, navigate]);

  // Any start page but the Overview has nothing to wait for behind the skeleton.
  useEffect(() => {
    if (page !== "home") window.dispatchEvent(new Event("vl:boot-ready"));
  }, [page]);

  // Bring the requested element into view and focus it.
  useEffect(() => {
    if (!request || request.page === "settings") return;
    const id = request.control ?? (request.checkId ? `vl-check-${request.checkId}` : null);
    if (!id) return;
    const frame = requestAnimationFrame(() => {
      let element: HTMLElement | null = document.getElementById(id);
      if (!element && page === "diagnostics") {
        element = document.querySelector<HTMLElement>(".vl-diagnostics-page button");
      }
      if (!element) return;
      element.scrollIntoView?.({ block: "center" });
      element.focus({ preventScroll: true });
    });
    return () => cancelAnimationFrame(frame);
  }, [request, page, section]);

  const show = (next: PageId) => {
    setRequest(null);
    setPage(next);
  };

  const onTopBarMouseDown = (e: MouseEvent<HTMLElement>) => {
    if (platform !== "is-mac" || e.button !== 0) return;
    const target = e.target as Element | null;
    if (!target || target.closest(NO_DRAG)) return;
    e.preventDefault();
    startDragging().catch(() => {});
  };

  const workspace = workspaceOf(page);
  const dot = footerDot(coreStatus);

  return (
    <div className={`vl-frame ${platform}`}>
      <header className="vl-global-nav" onMouseDown={onTopBarMouseDown}>
        <button type="button" className="vl-wordmark" aria-label="Velmoran" onClick={() => show("home")}>
          <span className="vl-logo-glyph" aria-hidden="true" />
          <b>Velmoran</b>
        </button>
        <nav className="vl-primary-nav" aria-label={t("studio.navigation")}>
          {PRIMARY.map((item) => (
            <button
              key={item.workspace}
              type="button"
              className={item.workspace === workspace ? "active" : undefined}
              aria-current={item.workspace === workspace ? "page" : undefined}
              onClick={() => show(item.page)}
            >
              {t(item.titleKey)}
            </button>
          ))}
        </nav>
        <div className="vl-global-tools">
          {capabilities?.app_update === true && (
            <UpdateEntry
              onOpen={() => {
                setSection("app");
                setRequest({ page: "settings", settingSection: "app", control: "vl-update-status" });
                setPage("settings");
              }}
            />
          )}
          <ProfileSwitcher
            currentName={profileName}
            onManage={() => {
              setRequest(null);
              setConfigTab("sources");
              setPage("profiles");
            }}
          />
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
            onSelect={(id) => show(id)}
          />
        )}
        {workspace === "profiles" && (
          <WorkspaceTabs<ConfigTab>
            key="configuration"
            ariaLabel={t("studio.config")}
            activeId={configTab}
            items={CONFIG_TABS.map(({ titleKey, ...tab }) => ({ ...tab, title: t(titleKey) }))}
            onSelect={(id) => {
              setRequest(null);
              setConfigTab(id);
            }}
          />
        )}
        {workspace === "settings" && (
          <WorkspaceTabs<SettingSection>
            key="settings"
            ariaLabel={t("studio.settings")}
            activeId={section}
            items={SETTINGS_TABS.map(({ titleKey, ...tab }) => ({ ...tab, title: t(titleKey) }))}
            onSelect={(id) => {
              setRequest(null);
              setSection(id);
            }}
          />
        )}
        <div className={`vl-page-content vl-view-${page}`}>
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
              onClearNavigation={() => setRequest(null)}
            />
          )}
          {page === "connections" && <Connections />}
          {page === "stats" && <TrafficStats />}
          {page === "diagnostics" && (
            <Diagnostics revision={connectionRevision} listeners={listeners} appVersion={appVersion} />
          )}
          {page === "logs" && <Logs />}
          {page === "settings" && <Settings section={section} capabilities={capabilities} focusTarget={request} />}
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

import { startTransition, useCallback, useEffect, useRef, useState } from "react";
import { ipcClient } from "../ipc/client";
import { logFailureOf } from "../ipc/diagLog";
import { noticeChannel } from "../ipc/noticeChannel";
import { useNoticeSnapshot } from "../notices/NotificationProvider";
import { releaseSubscription } from "../utils/subscriptions";
import {
  isPageId,
  parseNavigationRequest,
  startPage,
  type ConfigTab,
  type NavigationRequest,
  type PageId,
  type SettingSection,
} from "./navigation";
import { pageLoaded } from "./pageViews";

/**
 * Applies a change that shows `page`: at once when its script has loaded, else as a transition,
 * in which the page before stays on screen while the new one's script is fetched.
 */
function changeTo(page: PageId, change: () => void): void {
  if (pageLoaded(page)) change();
  else startTransition(change);
}

export interface FrameNavigation {
  page: PageId;
  section: SettingSection;
  configTab: ConfigTab;
  /** The last accepted navigation request, kept for focusing and for the pages. */
  request: NavigationRequest | null;
  /** Shows a page from the frame's own navigation; the request is cleared. */
  show: (page: PageId) => void;
  /** A click on a Settings tab: the request is cleared. */
  selectSection: (section: SettingSection) => void;
  /** A click on a Configuration tab: the request is cleared. */
  selectConfigTab: (tab: ConfigTab) => void;
  /** The update entry: Settings on its app section, focusing the update status. */
  openUpdate: () => void;
  /** The profile switcher's manage action: Configuration on its sources. */
  manageProfiles: () => void;
  clearRequest: () => void;
  /** Called by the frame once the view of a page is on screen (its script loaded and mounted). */
  pageShown: (page: PageId) => void;
}

/**
 * The main window's page, its Settings section and Configuration tab, and the
 * navigation request: set from the start query, the native `ui://goto`, the
 * pages' `vl:goto`, a notice's pending navigation and the frame's own controls.
 * It also signals `vl:boot-ready` for any page but home and focuses the element
 * a request names.
 *
 * A change to a page whose script has not loaded yet is a transition: the page
 * before stays on screen while the script is fetched, and the new page, its tabs
 * and the request it came with appear together.
 */
export function useFrameNavigation(): FrameNavigation {
  const [page, setPage] = useState<PageId>(() => startPage(window.location.search));
  const [section, setSection] = useState<SettingSection>(() =>
    startPage(window.location.search) === "settings" ? "app" : "general",
  );
  const [configTab, setConfigTab] = useState<ConfigTab>("sources");
  const [request, setRequest] = useState<NavigationRequest | null>(null);
  // The page whose view is mounted; it trails `page` while a page's script loads.
  const [shownPage, setShownPage] = useState<PageId | null>(null);
  const snapshot = useNoticeSnapshot();

  const navigate = useCallback((text: unknown) => {
    const next = parseNavigationRequest(text);
    if (!next) return;
    changeTo(next.page, () => {
      setRequest(next);
      setPage(next.page);
      if (next.page === "settings") setSection(next.settingSection ?? "app");
      if (next.page === "profiles") {
        setConfigTab(next.control === "vl-user-rule" || next.control === "vl-process-rule" ? "rules" : "sources");
      }
    });
  }, []);

  // Native page requests: a page id only; the navigation request stays as it is.
  useEffect(() => {
    const registration = ipcClient.onGoto((payload) => {
      if (!isPageId(payload)) return;
      changeTo(payload, () => {
        setPage(payload);
        if (payload === "settings") setSection("app");
        if (payload === "profiles") setConfigTab("sources");
      });
    });
    return () => releaseSubscription(registration);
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
    noticeChannel.ackNavigation().catch(logFailureOf("notification_ack_navigation"));
  }, [snapshot.navigateTo, navigate]);

  // Any start page but the Overview has nothing to wait for behind the skeleton.
  useEffect(() => {
    if (page !== "home") window.dispatchEvent(new Event("vl:boot-ready"));
  }, [page]);

  // Bring the requested element into view and focus it, once the page's view is mounted: a page
  // shown for the first time mounts only after its script has loaded.
  useEffect(() => {
    if (!request || request.page === "settings" || shownPage !== page) return;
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
  }, [request, page, section, shownPage]);

  const show = useCallback((next: PageId) => {
    changeTo(next, () => {
      setRequest(null);
      setPage(next);
    });
  }, []);
  const selectSection = useCallback((next: SettingSection) => {
    setRequest(null);
    setSection(next);
  }, []);
  const selectConfigTab = useCallback((next: ConfigTab) => {
    setRequest(null);
    setConfigTab(next);
  }, []);
  const openUpdate = useCallback(() => {
    changeTo("settings", () => {
      setSection("app");
      setRequest({ page: "settings", settingSection: "app", control: "vl-update-status" });
      setPage("settings");
    });
  }, []);
  const manageProfiles = useCallback(() => {
    changeTo("profiles", () => {
      setRequest(null);
      setConfigTab("sources");
      setPage("profiles");
    });
  }, []);
  const clearRequest = useCallback(() => setRequest(null), []);
  const pageShown = useCallback((shown: PageId) => setShownPage(shown), []);

  return {
    page,
    section,
    configTab,
    request,
    show,
    selectSection,
    selectConfigTab,
    openUpdate,
    manageProfiles,
    clearRequest,
    pageShown,
  };
}

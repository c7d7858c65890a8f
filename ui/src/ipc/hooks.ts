// The main window's native data, one hook per value the frame shows or hands to
// its pages. Each hook asks once at mount, follows its events for as long as the
// calling view lives, and releases them when it goes. A failure the user is not
// shown is logged.
import { useEffect, useReducer, useRef, useState } from "react";
import { useGenerationTracker } from "../utils/timers";
import { releaseSubscription } from "../utils/subscriptions";
import { ipcClient, type CoreStatus, type EngineKind, type PlatformCapabilities } from "./client";
import { logFailureOf } from "./diagLog";
import { uiNotices } from "./notices";
import { unlessUnbuilt } from "./unbuilt";

export interface ConnectionState {
  /** Rises with every connection-state event; the caller re-renders with each rise. */
  revision: { readonly current: number };
  /** Settles when the six subscriptions are registered; fails when one of them fails. */
  listeners: Promise<void> | null;
}

/**
 * Follows the events that change how traffic flows (engine status, system proxy,
 * TUN, profile switch, proxy selection, routing mode). Every event moves the
 * revision on and renders the caller again; a failed registration moves it on once.
 */
export function useConnectionState(): ConnectionState {
  const revision = useRef(0);
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const [listeners, setListeners] = useState<Promise<void> | null>(null);
  useEffect(() => {
    const bump = () => {
      revision.current += 1;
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
  return { revision, listeners };
}

/**
 * The platform's capabilities, asked once; a failure becomes an error notice
 * (not while the command is unbuilt: see unbuilt.ts).
 */
export function usePlatformCapabilities(): PlatformCapabilities | null {
  const [capabilities, setCapabilities] = useState<PlatformCapabilities | null>(null);
  useEffect(() => {
    let alive = true;
    ipcClient.platformCapabilities().then(
      (caps) => {
        if (alive) setCapabilities(caps);
      },
      unlessUnbuilt("platform_capabilities", (error) => uiNotices.error(error, "platform-capabilities")),
    );
    return () => {
      alive = false;
    };
  }, []);
  return capabilities;
}

/**
 * The engine's status: every `core://status` event, and the reply of `core_status`
 * asked once the subscription stands, kept only while no event has come first.
 * A running engine resolves the notices of operations that waited for its restart.
 */
export function useCoreStatus(): CoreStatus | null {
  const [status, setStatus] = useState<CoreStatus | null>(null);
  useEffect(() => {
    let alive = true;
    let eventSeen = false;
    const registration = ipcClient.onCoreStatus((next) => {
      eventSeen = true;
      setStatus(next);
      if (next?.state === "Running") uiNotices.resolveRestarting();
    });
    const ask = () =>
      ipcClient.coreStatus().then((reply) => {
        if (alive && !eventSeen) setStatus(reply);
      }, logFailureOf("core_status"));
    registration.then(ask, ask);
    return () => {
      alive = false;
      releaseSubscription(registration);
    };
  }, []);
  return status;
}

/** The packaged application version, empty until it is known. */
export function useAppVersion(): string {
  const [version, setVersion] = useState("");
  useEffect(() => {
    let alive = true;
    ipcClient.appVersion().then((reply) => {
      if (alive) setVersion(reply);
    }, logFailureOf("application version"));
    return () => {
      alive = false;
    };
  }, []);
  return version;
}

const PROFILE_NAME = "profile-name";

/**
 * The active profile's name, loaded at mount and after every profile switch (the
 * native `profile://switched`, which is passed on as the window's
 * `vl:profile-switched`, and that window event from the pages). Of overlapping
 * loads only the latest started one sets the name; a failed load keeps it.
 */
export function useActiveProfileName(): string {
  const [name, setName] = useState("");
  const tracker = useGenerationTracker();
  useEffect(() => {
    const load = () => {
      const generation = tracker.begin(PROFILE_NAME);
      Promise.all([ipcClient.listProfiles(), ipcClient.activeProfileId()]).then(
        ([profiles, activeId]) => {
          if (!tracker.current(PROFILE_NAME, generation)) return;
          const active = Array.isArray(profiles) ? profiles.find((p) => p?.id === activeId) : undefined;
          setName(typeof active?.name === "string" ? active.name : "");
        },
        logFailureOf("profile name"),
      );
    };
    load();
    const registration = ipcClient.onProfileSwitched(() => window.dispatchEvent(new Event("vl:profile-switched")));
    window.addEventListener("vl:profile-switched", load);
    return () => {
      tracker.invalidate(PROFILE_NAME);
      window.removeEventListener("vl:profile-switched", load);
      releaseSubscription(registration);
    };
  }, [tracker]);
  return name;
}

export interface EngineSummary {
  /** The configured engine and its binary's version output; none until both are known. */
  engine: { kind: EngineKind; version: string | null } | null;
  mixedPort: number | null;
}

/**
 * The configured engine, its version and the mixed port, read at mount and on
 * every `engine://changed`. Reads are numbered: of overlapping reads only the
 * latest started one sets anything, so a slow answer to an older read never
 * overwrites a newer one. A failure becomes an error notice (not while a command
 * is unbuilt: see unbuilt.ts); what was not read again keeps its earlier value (the
 * port changes even when only the version fails).
 */
export function useEngineSummary(): EngineSummary {
  const [engine, setEngine] = useState<EngineSummary["engine"]>(null);
  const [mixedPort, setMixedPort] = useState<number | null>(null);
  useEffect(() => {
    let alive = true;
    let latestRead = 0;
    const load = () => {
      const read = ++latestRead;
      const current = () => alive && read === latestRead;
      ipcClient
        .getEngineConfig()
        .then((config) => {
          if (!current()) return;
          setMixedPort(typeof config.mixed_port === "number" ? config.mixed_port : null);
          return ipcClient.coreBinaryInfoFor(config.engine).then((info) => {
            if (current()) setEngine({ kind: config.engine, version: info?.version ?? null });
          });
        })
        .catch(unlessUnbuilt("engine label", (error) => uiNotices.error(error, "app-settings-read")));
    };
    load();
    const registration = ipcClient.onEngineChanged(load);
    return () => {
      alive = false;
      releaseSubscription(registration);
    };
  }, []);
  return { engine, mixedPort };
}

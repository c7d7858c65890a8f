// The application's settings as the windows read them: the platform's capabilities,
// the version, the engine's configuration and what the frame shows of it. Each hook
// asks at mount, follows its events while the calling view lives and releases them
// when it goes; a failure the user is not shown is logged or becomes a notice.
import { useEffect, useState } from "react";
import { ipcClient, type EngineConfig, type EngineKind, type PlatformCapabilities } from "../ipc/client";
import { logFailureOf } from "../ipc/diagLog";
import { uiNotices } from "../ipc/notices";
import { unlessUnbuilt } from "../ipc/unbuilt";
import { releaseSubscription } from "../utils/subscriptions";
import { useTrackedValue, type TrackedValue } from "./trackedRead";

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

/** The engine's configuration, read on demand under `label` ("<label> engine"). */
export function useEngineConfig(label: string): TrackedValue<EngineConfig | null> {
  return useTrackedValue(`${label} engine`, ipcClient.getEngineConfig, (c): EngineConfig | null => c, null);
}

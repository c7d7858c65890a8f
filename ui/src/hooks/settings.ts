// The application's settings as the windows read them: the platform's capabilities,
// the version, the engine's configuration and what the frame shows of it. Each hook
// asks at mount, follows its events while the calling view lives and releases them
// when it goes; a failure the user is not shown is logged or becomes a notice.
import { useCallback, useEffect, useRef, useState } from "react";
import {
  ipcClient,
  type CoreBinaryInfo,
  type EngineConfig,
  type EngineKind,
  type LogsSettings,
  type PlatformCapabilities,
  type TunStatus,
  type UiSettings,
  type UpdateState,
  type UpdateSwitches,
} from "../ipc/client";
import { logFailureOf } from "../ipc/diagLog";
import { uiNotices } from "../ipc/notices";
import { releaseSubscription } from "../utils/subscriptions";
import { useTrackedValue, type TrackedValue } from "./trackedRead";

/** The platform's capabilities, asked once; a failure becomes an error notice. */
export function usePlatformCapabilities(): PlatformCapabilities | null {
  const [capabilities, setCapabilities] = useState<PlatformCapabilities | null>(null);
  useEffect(() => {
    let alive = true;
    ipcClient.platformCapabilities().then(
      (caps) => {
        if (alive) setCapabilities(caps);
      },
      (error: unknown) => uiNotices.error(error, "platform-capabilities"),
    );
    return () => {
      alive = false;
    };
  }, []);
  return capabilities;
}

export interface AppVersion {
  /** The packaged application version, empty until it is known. */
  version: string;
  /** The read failed: the version will not become known. */
  failed: boolean;
}

/**
 * The packaged application version, asked once at mount. A failure marks it failed and goes to
 * `onFailure` (by default only logged).
 */
export function useAppVersionRead(
  onFailure: (error: unknown) => void = logFailureOf("application version"),
): AppVersion {
  const [read, setRead] = useState<AppVersion>({ version: "", failed: false });
  const report = useRef(onFailure);
  report.current = onFailure;
  useEffect(() => {
    let alive = true;
    ipcClient.appVersion().then(
      (reply) => {
        if (alive) setRead({ version: reply, failed: false });
      },
      (error: unknown) => {
        if (!alive) return;
        setRead({ version: "", failed: true });
        report.current(error);
      },
    );
    return () => {
      alive = false;
    };
  }, []);
  return read;
}

/** The packaged application version, empty until it is known (a failure is only logged). */
export function useAppVersion(): string {
  return useAppVersionRead().version;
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
 * overwrites a newer one. A failure becomes an error notice; what was not read
 * again keeps its earlier value (the port changes even when only the version fails).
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
        .catch((error: unknown) => uiNotices.error(error, "app-settings-read"));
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

/** The settings a page reads in one batch, one key per read. */
export type SettingsKey = "engine" | "tun" | "binary" | "ui" | "autostart" | "activity" | "logs" | "updates";

export interface SettingsValues {
  engine: EngineConfig | null;
  ui: UiSettings | null;
  activity: boolean;
  autostart: boolean;
  logs: LogsSettings | null;
  updates: UpdateSwitches | null;
  binary: Pick<CoreBinaryInfo, "source" | "version"> | null;
  tun: TunStatus | null;
  updateState: UpdateState | null;
  /** Whether the DNS is the user's own, and how many upstreams it lists. */
  dnsSummary: { custom: boolean; n: number } | null;
}

const NO_SETTINGS: SettingsValues = {
  engine: null,
  ui: null,
  activity: false,
  autostart: false,
  logs: null,
  updates: null,
  binary: null,
  tun: null,
  updateState: null,
  dnsSummary: null,
};

/**
 * Every setting the Settings page shows, read in one numbered batch: only the latest batch
 * started sets anything, so an older one that answers late never overwrites a newer one.
 * `onBatch` hears which keys of the batch failed once all have answered; then the update state
 * and the DNS summary are read. `update://state` replaces the update state at any time.
 */
export function useSettingsValues(onBatch: (failed: ReadonlySet<SettingsKey>) => void) {
  const [values, setValues] = useState<SettingsValues>(NO_SETTINGS);
  const [loaded, setLoaded] = useState<ReadonlySet<SettingsKey>>(new Set());
  const [failed, setFailed] = useState<ReadonlySet<SettingsKey>>(new Set());
  const [revision, setRevision] = useState(0);
  const generation = useRef(0);
  const heard = useRef(onBatch);
  heard.current = onBatch;

  const put = useCallback(<K extends keyof SettingsValues>(key: K, value: SettingsValues[K]) => {
    setValues((held) => ({ ...held, [key]: value }));
  }, []);

  const loadAll = useCallback(() => {
    const gen = ++generation.current;
    setRevision(gen);
    const current = () => gen === generation.current;
    const done = new Set<SettingsKey>();
    const bad = new Set<SettingsKey>();
    const one = <T>(key: SettingsKey, call: () => Promise<T>, apply: (v: T) => void) =>
      call().then(
        (v) => {
          if (!current()) return;
          apply(v);
          done.add(key);
        },
        () => {
          if (current()) bad.add(key);
        },
      );
    void Promise.all([
      one("engine", ipcClient.getEngineConfig, (v) => {
        put("engine", v);
        void one(
          "binary",
          () => ipcClient.coreBinaryInfoFor(v.engine),
          (b) => put("binary", b),
        );
      }),
      one("ui", ipcClient.getUiSettings, (v) => put("ui", v)),
      one("activity", ipcClient.getActivityReporting, (v) => put("activity", v)),
      one("autostart", ipcClient.autostartStatus, (v) => put("autostart", v)),
      one(
        "tun",
        () => ipcClient.tunStatus(),
        (v) => put("tun", v),
      ),
      one(
        "logs",
        () => ipcClient.logsSettings(),
        (v) => put("logs", v),
      ),
      one(
        "updates",
        () => ipcClient.updateSettingsGet(),
        (v) => put("updates", v),
      ),
    ]).then(() => {
      if (!current()) return;
      setLoaded((prev) => new Set([...prev, ...done]));
      setFailed(bad);
      heard.current(bad);
      ipcClient.updateStateGet().then(
        (s) => current() && put("updateState", s),
        (e: unknown) => uiNotices.error(e, "update-state-read"),
      );
      ipcClient.getDnsSettings().then(
        (d) =>
          current() &&
          put("dnsSummary", {
            custom: d.mode === "custom",
            n: d.proxy_nameservers.length + d.direct_nameservers.length + d.bootstrap_nameservers.length,
          }),
        () => undefined,
      );
    });
  }, [put]);

  useEffect(() => {
    loadAll();
    return () => {
      generation.current += 1;
    };
  }, [loadAll]);

  useEffect(() => {
    const registration = ipcClient.onUpdateState((s) => put("updateState", s));
    return () => releaseSubscription(registration);
  }, [put]);

  return { values, put, loaded, failed, revision, loadAll };
}

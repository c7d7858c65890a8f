// The engine's state as the windows show it: its status, the routing mode, the
// node traffic leaves through, and the revision of everything that changes how
// traffic flows. Each hook follows its events while the calling view lives and
// releases them when it goes; a failure the user is not shown is logged.
import { useEffect, useReducer, useRef, useState } from "react";
import { ipcClient, type CoreStatus, type CurrentOutbound, type RunningConfig } from "../ipc/client";
import { logFailureOf } from "../ipc/diagLog";
import { uiNotices } from "../ipc/notices";
import { releaseSubscription } from "../utils/subscriptions";
import { useTrackedValue, type TrackedValue } from "./trackedRead";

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

/** The node traffic leaves through, and its last delay (null: not known). */
export interface Outbound {
  node: string;
  delay_ms: number | null;
}

const delayOf = (value: unknown): number | null =>
  typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : null;
const outboundOf = (o: CurrentOutbound): Outbound | null =>
  o && typeof o.node === "string" ? { node: o.node, delay_ms: delayOf(o.delay_ms) } : null;

/** The profile and TUN the windows show. */
export interface ShownConfig {
  profileId: string | null;
  tun: boolean;
}

/** What the engine runs while it runs one; null otherwise. */
export const runningOf = (core: CoreStatus): RunningConfig | null =>
  core.state === "Running" ? (core.running ?? null) : null;

/**
 * The profile and TUN to show: those the engine runs while it runs, the stored ones otherwise.
 * A running value that names no profile keeps the stored profile.
 */
export function shownConfig(core: CoreStatus, stored: ShownConfig): ShownConfig {
  const running = runningOf(core);
  if (!running) return stored;
  return { profileId: running.profile_id ?? stored.profileId, tun: running.tun };
}

export interface EngineStatus {
  core: TrackedValue<CoreStatus>;
  /** What the engine runs while it runs one (read with its status); null otherwise. */
  running: RunningConfig | null;
  /** The routing mode; null when the engine answered something else. */
  mode: TrackedValue<string | null>;
  /** Read only while the engine runs; `set(null)` while it does not. */
  outbound: TrackedValue<Outbound | null>;
}

/**
 * The engine's status, routing mode and outbound, each read on demand under `label`
 * ("<label> core"…) and replaced by `core://status` and `core://mode`. `onCoreStatus`
 * hears every status event after the value took it. Status events do not carry what the engine
 * runs, so the status is read again when one says Running, and when TUN or the profile switches.
 * The engine routes by the mode and the selection from the moment they change, so while it runs
 * the outbound is read again on `core://mode` and `proxy://selection-changed`.
 */
export function useEngineStatus(label: string, onCoreStatus?: (status: CoreStatus) => void): EngineStatus {
  const core = useTrackedValue(`${label} core`, ipcClient.coreStatus, (s) => s, { state: "Stopped" } as CoreStatus);
  const mode = useTrackedValue(
    `${label} mode`,
    ipcClient.coreMode,
    (m): string | null => (typeof m === "string" ? m : null),
    "rule",
  );
  const outbound = useTrackedValue(`${label} outbound`, ipcClient.currentOutbound, outboundOf, null);
  const heard = useRef(onCoreStatus);
  heard.current = onCoreStatus;
  const runs = useRef(false);
  runs.current = core.value.state === "Running";
  const { set: setCore, read: readCore } = core;
  const { set: setMode } = mode;
  const { read: readOutbound } = outbound;
  useEffect(() => {
    const reread = () => void readCore();
    const rereadOutbound = () => {
      if (runs.current) void readOutbound();
    };
    const registrations = [
      ipcClient.onCoreStatus((status) => {
        runs.current = status.state === "Running";
        setCore(status);
        if (status.state === "Running" && status.running === undefined) reread();
        heard.current?.(status);
      }),
      ipcClient.onCoreMode((next) => {
        setMode(next);
        rereadOutbound();
      }),
      ipcClient.onProxySelectionChanged(rereadOutbound),
      ipcClient.onTunStatus(reread),
      ipcClient.onProfileSwitched(reread),
    ];
    Promise.all(registrations).catch(logFailureOf(`${label} listeners`));
    return () => registrations.forEach(releaseSubscription);
  }, [label, setCore, readCore, setMode, readOutbound]);
  return { core, running: runningOf(core.value), mode, outbound };
}

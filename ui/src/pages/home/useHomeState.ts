// What the Overview knows of the engine, the takeover and the profiles: the resource hooks it is
// made of, one reload of all of them with its notice, and the events that call for a reload.
import { useCallback, useEffect, useRef } from "react";
import { ipcClient, type CoreStatus, type PlatformCapabilities } from "../../ipc/client";
import { logFailureOf } from "../../ipc/diagLog";
import { useText } from "../../i18n";
import { shownConfig, useEngineStatus } from "../../hooks/engineStatus";
import { useProfileList } from "../../hooks/profiles";
import { useEngineConfig } from "../../hooks/settings";
import { useTakeover } from "../../hooks/takeover";
import type { ReadState, TrackedValue } from "../../hooks/trackedRead";
import { notices } from "../../notices/publisher";
import { releaseSubscription } from "../../utils/subscriptions";
import { engineDisplayName, STATE_KEYS, type Facts, type FirstConnection, type StateKey } from "./model";

/** What the reload needs of every tracked value, whatever its type. */
type Reading = Pick<TrackedValue<unknown>, "state" | "stateNow" | "read">;

const LABEL = "home";
const STATE_READ_SOURCE = "home-state-read";

/** Marks the values whose latest read failed; once all have answered, a clean reload resolves the notice. */
export function useHomeState() {
  const t = useText();
  const mounted = useRef(true);
  const reloadRef = useRef<() => Promise<void>>(async () => {});
  const takeover = useTakeover(LABEL);
  const onCoreStatus = (status: CoreStatus) => {
    if (status.state !== "Running") engine.outbound.set(null);
    else void reloadRef.current();
    void takeover.tun.read();
  };
  const engine = useEngineStatus(LABEL, onCoreStatus);
  const profiles = useProfileList(LABEL);
  const config = useEngineConfig(LABEL);

  const tracked: Record<StateKey, Reading> = {
    core: engine.core,
    mode: engine.mode,
    outbound: engine.outbound,
    proxy: takeover.sysproxy,
    tun: takeover.tun,
    profiles: profiles.ids,
    active: profiles.activeId,
    engine: config,
  };
  const trackedRef = useRef(tracked);
  trackedRef.current = tracked;
  const engineRef = useRef(engine);
  engineRef.current = engine;
  const reads = readSets(STATE_KEYS.map((key) => [key, tracked[key].state]));

  const text = useRef(t);
  text.current = t;
  const reload = useCallback(async () => {
    const all = trackedRef.current;
    const core = await engineRef.current.core.read();
    const running = core?.value.state === "Running";
    if (!running) engineRef.current.outbound.set(null);
    const keys = STATE_KEYS.filter((key) => key !== "core" && (key !== "outbound" || running));
    await Promise.all(keys.map((key) => all[key].read()));
    if (!mounted.current) return;
    if (STATE_KEYS.some((key) => all[key].stateNow().failed)) {
      void notices.publish({
        kind: "error",
        title: text.current("home.stateReadFailed"),
        source: STATE_READ_SOURCE,
        operationId: STATE_READ_SOURCE,
        actions: ["diagnostics"],
      });
    } else {
      void notices.resolve(STATE_READ_SOURCE);
    }
  }, []);
  reloadRef.current = reload;

  // The first reload (then the boot skeleton goes), and a reload on every engine change and
  // profile switch.
  useEffect(() => {
    mounted.current = true;
    void reload().finally(() => window.dispatchEvent(new Event("vl:boot-ready")));
    const registration = ipcClient.onEngineChanged(() => void reload());
    registration.catch(logFailureOf("home listeners"));
    const onSwitched = () => void reload();
    window.addEventListener("vl:profile-switched", onSwitched);
    return () => {
      mounted.current = false;
      window.removeEventListener("vl:profile-switched", onSwitched);
      releaseSubscription(registration);
    };
  }, [reload]);

  // While the engine runs, the profile and TUN it runs; the stored ones otherwise.
  const shown = shownConfig(engine.core.value, { profileId: profiles.activeId.value, tun: takeover.tun.value });
  return {
    config: config.value,
    profileIds: profiles.ids.value,
    activeId: shown.profileId,
    core: engine.core.value,
    mode: engine.mode.value,
    outbound: engine.outbound.value,
    sysproxy: takeover.sysproxy.value,
    tun: shown.tun,
    ...reads,
    /** The active id was read, and there is none: a fresh installation. */
    noSource: reads.loaded.has("active") && !reads.failed.has("active") && !profiles.activeId.value,
    reload,
  };
}

/** The facts the Overview's model derives its headline, guide step and takeover from. */
export function homeFacts(
  state: ReturnType<typeof useHomeState>,
  capabilities: PlatformCapabilities | null,
  firstConnection: FirstConnection,
): Facts {
  const { config } = state;
  return {
    capabilities,
    engineLoaded: config !== null,
    engineName: engineDisplayName(config?.engine),
    coreInstalled: config?.core_installed === true,
    mixedPort: typeof config?.mixed_port === "number" ? config.mixed_port : null,
    profileIds: state.profileIds,
    activeId: state.activeId,
    coreState: state.core.state,
    coreLoaded: state.loaded.has("core"),
    sysproxy: state.sysproxy.enabled === true,
    tun: state.tun,
    loaded: state.loaded,
    failed: state.failed,
    firstConnection,
  };
}

function readSets(states: [StateKey, ReadState][]) {
  return {
    loaded: new Set(states.filter(([, s]) => s.loaded).map(([key]) => key)) as ReadonlySet<StateKey>,
    failed: new Set(states.filter(([, s]) => s.failed).map(([key]) => key)) as ReadonlySet<StateKey>,
  };
}

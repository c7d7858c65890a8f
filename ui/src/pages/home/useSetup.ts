// The Overview's actions: the first-connection guide's steps (download, start, verify), the
// system proxy and TUN switches, and the stored state of the guide.
import { useCallback, useEffect, useRef, useState } from "react";
import { ipcClient, type CoreStartError, type CoreState, type EngineConfig } from "../../ipc/client";
import { logFailureOf } from "../../ipc/diagLog";
import { uiNotices } from "../../ipc/notices";
import { notices } from "../../notices/publisher";
import type { NavigationRequest } from "../../shell/navigation";
import { errorText } from "../../ipc/errors";
import {
  FIRST_CONNECTION_KEY,
  pendingAfterRequest,
  tunRefusalOf,
  type FirstConnection,
  type GuideStep,
  type TunRefusal,
} from "./model";

function readFirstConnection(): FirstConnection {
  try {
    const v = window.localStorage.getItem(FIRST_CONNECTION_KEY);
    return v === "pending" || v === "complete" ? v : null;
  } catch {
    return null;
  }
}

function writeFirstConnection(value: "pending" | "complete"): void {
  try {
    window.localStorage.setItem(FIRST_CONNECTION_KEY, value);
  } catch {
    // Storage refused: the guide follows the page's own state for this run.
  }
}

/**
 * The stored state of the first-connection setup: pending on a fresh installation (no source) and
 * after a setup request once the state is ready, complete once a verification reached the site.
 */
export function useFirstConnection(
  noSource: boolean,
  setupRequest: NavigationRequest | null,
  ready: boolean,
  coreState: CoreState,
) {
  const [firstConnection, setState] = useState<FirstConnection>(readFirstConnection);
  const setFirstConnection = useCallback((value: "pending" | "complete") => {
    writeFirstConnection(value);
    setState(value);
  }, []);
  useEffect(() => {
    if (noSource && firstConnection !== "pending") setFirstConnection("pending");
  }, [noSource, firstConnection, setFirstConnection]);
  const handledRequest = useRef<NavigationRequest | null>(null);
  useEffect(() => {
    if (!setupRequest || !ready || handledRequest.current === setupRequest) return;
    handledRequest.current = setupRequest;
    if (pendingAfterRequest(readFirstConnection(), coreState)) setFirstConnection("pending");
  }, [setupRequest, ready, coreState, setFirstConnection]);
  return { firstConnection, setFirstConnection };
}

export interface VerifyResult {
  revision: number;
  profileId: string | null;
  reachable: boolean;
}

export interface SetupInputs {
  engine: EngineConfig | null;
  activeId: string | null;
  tun: boolean;
  explicit: boolean;
  live: boolean;
  /** Settles when the frame's connection-state subscriptions are registered. */
  listeners: Promise<void> | null;
  connectionRevision: { readonly current: number };
  reload: () => Promise<void>;
  setFirstConnection: (value: "pending" | "complete") => void;
}

/** The guide's steps and the switches; one runs at a time, and each but verify reloads the state after. */
export function useSetupActions(inputs: SetupInputs) {
  const { engine, activeId, tun, explicit, live, listeners, connectionRevision, reload, setFirstConnection } = inputs;
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  const [verify, setVerify] = useState<VerifyResult | null>(null);
  const [portConflict, setPortConflict] = useState<number | null>(null);
  const [runningStep, setRunningStep] = useState<GuideStep | null>(null);
  const [busy, setBusy] = useState(false);
  const [tunRefusal, setTunRefusal] = useState<TunRefusal | null>(null);

  async function runStep(which: GuideStep) {
    if (runningStep || busy || !engine) return;
    if (which === "verify" && !listeners) return;
    if (which === "takeover") return;
    setRunningStep(which);
    if (which !== "verify") setBusy(true);
    try {
      if (which === "download") {
        await ipcClient.coreInstall(engine.engine).catch(logFailureOf("core_install"));
      } else if (which === "start") {
        setPortConflict(null);
        const r = await notices.run("setup-core-start", "", () => ipcClient.coreStart(), undefined, {
          feedback: "error-only",
          titleKey: "setup.startAction",
        });
        if (!r.ok) {
          const e = r.error as CoreStartError | null;
          if (e?.kind === "portUnavailable" && typeof e.port === "number" && e.port === engine.mixed_port)
            setPortConflict(e.port);
        }
      } else if (which === "verify") {
        await listeners;
        const revision = connectionRevision.current;
        const profileId = activeId;
        setVerify(null);
        const r = await notices.run("setup-verify", "", () => ipcClient.testSite("github"), undefined, {
          feedback: "error-only",
          titleKey: "setup.verifyAction",
        });
        if (mounted.current && revision === connectionRevision.current) {
          const reachable = r.ok && r.value?.status === "ok";
          setVerify({ revision, profileId, reachable });
          if (reachable) setFirstConnection("complete");
        }
      }
    } catch (error) {
      uiNotices.error(error, "setup-verify");
    } finally {
      if (mounted.current) {
        setRunningStep(null);
        if (which !== "verify") setBusy(false);
      }
    }
    if (which !== "verify" && mounted.current) await reload();
  }

  async function switching(change: () => Promise<unknown>) {
    if (busy) return;
    setBusy(true);
    try {
      await change();
    } finally {
      await reload();
      if (mounted.current) setBusy(false);
    }
  }
  const toggleProxy = () =>
    switching(() => {
      if (!explicit) return ipcClient.sysproxyToggle().catch(logFailureOf("sysproxy_toggle"));
      if (live) return ipcClient.coreStop().catch(logFailureOf("core_stop"));
      return notices.run("explicit-core", "", () => ipcClient.coreStart(), undefined, {
        feedback: "error-only",
        titleKey: "home.core",
      });
    });
  // A refused TUN switch is said on the page in plain words; the command's own notice keeps the
  // words of what failed.
  const toggleTun = () =>
    switching(async () => {
      const enabling = !tun;
      setTunRefusal(null);
      try {
        await ipcClient.setTun(enabling);
      } catch (error) {
        logFailureOf("set_tun")(error);
        if (enabling && mounted.current) setTunRefusal(tunRefusalOf(errorText(error)));
      }
    });

  return { verify, portConflict, runningStep, busy, tunRefusal, runStep, toggleProxy, toggleTun };
}

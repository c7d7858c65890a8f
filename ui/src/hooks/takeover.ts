// How the engine takes the system's traffic over: the application's system proxy
// and TUN, each read on demand and replaced by its status event while the calling
// view lives.
import { useEffect } from "react";
import { ipcClient, type SysproxyStatus } from "../ipc/client";
import { logFailureOf } from "../ipc/diagLog";
import { releaseSubscription } from "../utils/subscriptions";
import { useTrackedValue, type TrackedValue } from "./trackedRead";

export interface Takeover {
  sysproxy: TrackedValue<SysproxyStatus>;
  /** Whether TUN is on. */
  tun: TrackedValue<boolean>;
}

/** The system proxy and TUN, read under `label` ("<label> proxy", "<label> tun"). */
export function useTakeover(label: string): Takeover {
  const sysproxy = useTrackedValue(`${label} proxy`, ipcClient.sysproxyStatus, (s) => s, {
    enabled: false,
    port: 0,
  } as SysproxyStatus);
  const tun = useTrackedValue(`${label} tun`, ipcClient.tunStatus, (s) => s?.enabled === true, false);
  const { set: setSysproxy } = sysproxy;
  const { set: setTun } = tun;
  useEffect(() => {
    const registrations = [
      ipcClient.onSysproxyStatus(setSysproxy),
      ipcClient.onTunStatus((enabled) => setTun(enabled === true)),
    ];
    Promise.all(registrations).catch(logFailureOf(`${label} listeners`));
    return () => registrations.forEach(releaseSubscription);
  }, [label, setSysproxy, setTun]);
  return { sysproxy, tun };
}

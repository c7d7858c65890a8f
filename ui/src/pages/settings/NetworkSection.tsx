import { ipcClient, type CoreState, type PlatformCapabilities } from "../../ipc/client";
import type { SettingsValues } from "../../hooks/settings";
import { useText } from "../../i18n";
import { Button, SettingRow, Switch } from "../../kit";
import { EngineSetting } from "./EngineSetting";
import { LanPanel } from "./LanPanel";
import { PortSetting } from "./PortSetting";
import { Group } from "./SettingParts";
import type { SettingChange } from "./useSettingChange";

/** The Linux build's own rows (TUN authorization, WireGuard coexistence); never shown on macOS. */
export const isLinuxAgent = (userAgent: string) => userAgent.includes("Linux");

export interface NetworkSectionProps {
  values: SettingsValues;
  capabilities: PlatformCapabilities | null;
  coreState: CoreState | undefined;
  ready: boolean;
  revision: number;
  change: SettingChange;
  single: (key: string, task: () => Promise<void>) => Promise<void>;
  reload: () => void;
  onPortApplied: (port: number) => void;
  onOpenBypass: () => void;
  onOpenDns: () => void;
}

/** The engine and the connection settings: port, LAN access, bypass, TUN state, WireGuard, DNS. */
export function NetworkSection(p: NetworkSectionProps) {
  const t = useText();
  const { engine, binary, tun, dnsSummary } = p.values;
  const { capabilities, change, reload } = p;
  const linux = isLinuxAgent(navigator.userAgent);
  // The WireGuard switch: one change at a time, its error left to the notice the command publishes.
  const setWireguardCoexist = (enabled: boolean) =>
    p.single("linux-wireguard-coexist", async () => {
      await ipcClient.setLinuxWireguardCoexist(enabled).catch(() => undefined);
      reload();
    });
  return (
    <>
      <Group title={t("settings.coreSection")}>
        <EngineSetting
          configured={engine?.engine === "singbox" ? "singbox" : engine ? "mihomo" : undefined}
          coreState={p.coreState}
          ready={p.ready}
          revision={p.revision}
          runChange={change}
          reload={reload}
        />
        <SettingRow label={t("settings.version")} hint={engine?.engine === "singbox" ? "sing-box" : "mihomo"}>
          <span className="vl-selectable">
            {binary
              ? binary.source === "missing"
                ? t("settings.notInstalled")
                : (binary.version ?? t("settings.notInstalled"))
              : "…"}
          </span>
        </SettingRow>
      </Group>
      <Group title={t("layout.connectionSettings")}>
        <PortSetting engine={engine} change={change} onApplied={p.onPortApplied} />
        <div className="vl-lan-sharing">
          <SettingRow label={t("settings.lan")} hint={t("settings.lanHint")}>
            <Switch
              checked={!!engine?.allow_lan}
              aria-controls={engine?.allow_lan && engine.mixed_port != null ? "vl-lan-access" : undefined}
              onChange={(v) =>
                void change(
                  "lan",
                  t("settings.lan"),
                  () => ipcClient.setAllowLan(v),
                  () => reload(),
                )
              }
            />
          </SettingRow>
          {engine?.allow_lan && engine.mixed_port != null && <LanPanel port={engine.mixed_port} />}
        </div>
        {capabilities?.system_proxy === true && (
          <SettingRow
            id="vl-proxy-bypass"
            label={t("settings.bypass.title")}
            hint={
              engine?.proxy_bypass?.length
                ? t("settings.bypass.summary", { n: engine.proxy_bypass.length })
                : t("settings.bypass.hint")
            }
          >
            <Button size="small" disabled={engine === null} onClick={p.onOpenBypass}>
              {t("settings.configure")}
            </Button>
          </SettingRow>
        )}
        {linux && (
          <SettingRow id="vl-tun-state" label={t("settings.tunState")} hint={t("linux.tunHint")}>
            <span className={tun?.ready ? "vl-tun-ready" : "vl-tun-missing"}>
              {t(tun?.ready ? "linux.serviceReady" : "linux.serviceMissing")}
            </span>
          </SettingRow>
        )}
        {linux && capabilities?.tun === true && (
          <SettingRow
            id="vl-wireguard-coexist"
            label={t("linux.wireguardCoexist")}
            hint={t(tun?.enabled ? "linux.wireguardCoexistTurnOffTun" : "linux.wireguardCoexistHint")}
          >
            <Switch
              checked={!!engine?.linux_wireguard_coexist}
              disabled={tun === null || tun.enabled}
              onChange={(v) => void setWireguardCoexist(v)}
            />
          </SettingRow>
        )}
        <SettingRow
          id="vl-dns-setting"
          label={t("dns.mode")}
          hint={dnsSummary?.custom ? t("dns.summaryCustom", { n: dnsSummary.n }) : t("dns.summaryInherit")}
        >
          <Button size="small" onClick={p.onOpenDns}>
            {t("settings.configure")}
          </Button>
        </SettingRow>
      </Group>
    </>
  );
}

import { useCallback, useEffect, useState } from "react";
import { ipcClient } from "../../ipc/client";
import { errorText, publishNotice, resolveNotices } from "../../ipc/notices";
import { useText } from "../../i18n";
import { IconAction } from "../../kit";
import { useCopyFeedback } from "../../utils/copy";
import { useLatestRead } from "../../utils/latestRead";
import type { LanAddress } from "../../ipc/types";

/**
 * The panel under the LAN access switch while LAN access is on: the addresses by which other
 * devices reach the mixed port, read on opening, on refresh and whenever the window gains focus.
 */
export function LanPanel({ port }: { port: number }) {
  const t = useText();
  const [addresses, setAddresses] = useState<LanAddress[] | null>(null);
  const [failed, setFailed] = useState(false);
  const copy = useCopyFeedback("lan-address-copy");

  const addressRead = useLatestRead(
    () => ipcClient.lanAddresses(),
    (list) => {
      setAddresses(Array.isArray(list) ? list : []);
      void resolveNotices("lan-addresses");
    },
    (error) => {
      setFailed(true);
      void publishNotice({
        kind: "error",
        title: t("settings.lanReadFailed"),
        details: errorText(error),
        source: "lan-addresses",
        operationId: "lan-addresses",
      });
    },
  );
  const load = useCallback(() => {
    setAddresses(null);
    setFailed(false);
    void addressRead.read();
  }, [addressRead]);

  useEffect(() => {
    load();
    window.addEventListener("focus", load);
    return () => window.removeEventListener("focus", load);
  }, [load]);

  const list = addresses ?? [];
  const note =
    list.length > 0
      ? t("settings.lanBlocked")
      : failed
        ? t("settings.lanReadFailed")
        : addresses === null
          ? t("settings.lanLoading")
          : t("settings.lanEmpty");
  return (
    <section id="vl-lan-access" className="vl-lan-access" aria-label={t("settings.lanAccess")}>
      <p>{t("settings.lanSetup")}</p>
      <div className="vl-lan-address-heading" role="group" aria-label={t("settings.lanAddresses")}>
        <span>{t("settings.lanAddresses")}</span>
        <IconAction
          icon="refresh"
          label={t("settings.lanRefresh")}
          loading={addresses === null && !failed}
          onClick={load}
        />
      </div>
      {list.length > 0 && (
        <ul className="vl-lan-addresses">
          {list.map((a) => {
            const endpoint = `${a.address}:${port}`;
            const key = `${a.interface}/${endpoint}`;
            const copied = copy.copied === key;
            return (
              <li key={key} className="vl-lan-address">
                <span className="vl-lan-endpoint">{endpoint}</span>
                <IconAction
                  icon="copy"
                  success={copied}
                  label={copied ? t("workflow.copied") : t("settings.lanCopyAddress", { address: endpoint })}
                  onClick={() => void copy.copy(key, () => endpoint)}
                />
                <span>{a.interface}</span>
              </li>
            );
          })}
        </ul>
      )}
      <div className="vl-lan-access-footer">
        <p className="vl-lan-access-note" role={list.length === 0 ? "status" : undefined}>
          {note}
        </p>
      </div>
    </section>
  );
}

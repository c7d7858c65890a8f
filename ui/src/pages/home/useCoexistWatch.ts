// Other proxies and VPNs on this machine: asked at mount and every minute; what they change is
// told through notices.
import { useEffect, useRef } from "react";
import { ipcClient } from "../../ipc/client";
import { uiNotices } from "../../ipc/notices";
import { useText } from "../../i18n";
import { applyCoexistFindings, COEXIST_PERIOD_MS, freshCoexistMemory } from "./coexist";

export function useCoexistWatch(): void {
  const t = useText();
  const coexistMemory = useRef(freshCoexistMemory());
  const text = useRef(t);
  text.current = t;
  useEffect(() => {
    let alive = true;
    const ask = async () => {
      try {
        const findings = await ipcClient.coexistDetect();
        if (!alive || !Array.isArray(findings)) return;
        coexistMemory.current = applyCoexistFindings(findings, coexistMemory.current, {
          coexistTitle: text.current("home.coexistTitle"),
          coexistHint: text.current("home.coexistHint"),
          sysproxyLostTitle: text.current("home.sysproxyLostTitle"),
        });
      } catch (error) {
        if (alive) uiNotices.error(error, "coexist-read");
      }
    };
    void ask();
    const timer = window.setInterval(() => void ask(), COEXIST_PERIOD_MS);
    return () => {
      alive = false;
      window.clearInterval(timer);
    };
  }, []);
}

// The automatic group of a workspace: pinned to a node (with the way back to automatic selection),
// or selecting by itself.
import type { Lookup } from "../../i18n";
import type { ProxyGroup } from "../../ipc/client";
import { Button, NodeName } from "../../kit";

export function AutomaticBar({
  t,
  automatic,
  selecting,
  onRestore,
}: {
  t: Lookup;
  automatic: ProxyGroup;
  selecting: string | null;
  onRestore: (group: string) => void;
}) {
  const pinned = automatic.fixed !== null && automatic.fixed !== "" ? automatic.fixed : null;
  return (
    <div className="vl-nodes-auto">
      {pinned !== null ? (
        <>
          <span>
            {t("proxies.manuallyFixed")} <NodeName name={pinned} />
            {` · ${t("proxies.fixedHint")}`}
          </span>
          <Button
            size="small"
            disabled={selecting !== null}
            loading={selecting === `${automatic.name}:restore`}
            onClick={() => onRestore(automatic.name)}
          >
            {t("proxies.restoreAutomatic")}
          </Button>
        </>
      ) : (
        <span>
          {t("proxies.automaticSelection")} · {t("proxies.automaticHint")}
        </span>
      )}
    </div>
  );
}

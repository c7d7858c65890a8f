// The site connectivity dialog of the Nodes page: four well-known sites fetched through the
// engine's proxy, each result tied to the outbound path it was measured on. A change of the
// engine state or of the groups' current nodes starts a new generation, so older results are
// marked as belonging to a path that may no longer be the one in use.
import { useEffect, useRef, useState } from "react";
import { useText, type Lookup } from "../../i18n";
import { ipcClient, type ProxyGroup, type SiteTestResult } from "../../ipc/client";
import { errorText, resolveNotices, uiNotices } from "../../ipc/notices";
import { Button, Modal } from "../../kit";
import { releaseSubscription } from "../../utils/subscriptions";
import { contextKey } from "./model";

export const SITES = [
  { id: "youtube", name: "YouTube", host: "www.youtube.com" },
  { id: "x", name: "X / Twitter", host: "x.com" },
  { id: "google", name: "Google", host: "www.google.com" },
  { id: "github", name: "GitHub", host: "github.com" },
] as const;

interface Shown extends SiteTestResult {
  at: number;
  path: string;
  generation: number;
  pathChanged: boolean;
}

interface Outbound {
  label: string;
  chain: string[] | null;
}

async function readOutbound(): Promise<Outbound | null> {
  try {
    const o = await ipcClient.currentOutbound();
    const chain = Array.isArray(o.chain) ? o.chain : [];
    const label = chain.length > 0 ? chain.join(" → ") : o.node ? o.node : "—";
    return { label, chain };
  } catch {
    return null;
  }
}

/** What a site's line reads, and its tone. */
export function siteStatus(
  t: Lookup,
  testing: boolean,
  result: SiteTestResult | undefined,
): { text: string; tone: string } {
  if (testing) return { text: t("sites.testing"), tone: "accent" };
  if (!result) return { text: t("sites.untested"), tone: "faint" };
  if (result.status === "ok") return { text: t("sites.available"), tone: "ok" };
  if (result.status === "restricted" || result.status === "http_error") {
    return { text: `HTTP ${result.http_status ?? ""}`.trimEnd(), tone: "warn" };
  }
  return { text: t(`sites.error.${result.error ?? "network"}`), tone: "bad" };
}

export function SiteConnectivity({
  open,
  groups,
  onClose,
}: {
  open: boolean;
  groups: readonly ProxyGroup[];
  onClose: () => void;
}) {
  const t = useText();
  const [state, setState] = useState<string | null>(null);
  const [results, setResults] = useState<Map<string, Shown>>(new Map());
  const [testing, setTesting] = useState<Set<string>>(new Set());
  const generation = useRef(0);
  const openRef = useRef(open);
  openRef.current = open;
  const key = contextKey(groups);

  useEffect(() => {
    let alive = true;
    const registration = ipcClient.onCoreStatus((status) => setState(status?.state ?? null));
    ipcClient.coreStatus().then(
      (status) => {
        if (alive) setState((known) => known ?? status?.state ?? null);
      },
      (error) => uiNotices.error(error, "sites-core-state"),
    );
    return () => {
      alive = false;
      releaseSubscription(registration);
    };
  }, []);

  // A new engine state or a new choice of nodes ends a running test and starts a new generation.
  useEffect(() => {
    generation.current += 1;
    setTesting(new Set());
  }, [state, key]);

  const running = state === "Running";
  const test = async (ids: string[]) => {
    if (testing.size > 0 || !running) return;
    const mine = generation.current;
    setTesting(new Set(ids));
    setResults((old) => {
      const next = new Map(old);
      for (const id of ids) next.delete(id);
      return next;
    });
    const before = await readOutbound();
    const errors: string[] = [];
    await Promise.all(
      ids.map(async (id) => {
        let result: SiteTestResult;
        try {
          result = await ipcClient.testSite(id);
        } catch (error) {
          errors.push(errorText(error));
          result = { id, status: "error", http_status: null, latency_ms: null, error: "network" };
        }
        if (!openRef.current || generation.current !== mine) return;
        const shown: Shown = {
          ...result,
          at: Date.now(),
          path: before?.label ?? "—",
          generation: mine,
          pathChanged: false,
        };
        setResults((old) => new Map(old).set(id, shown));
      }),
    );
    if (generation.current !== mine) return;
    setTesting(new Set());
    const after = await readOutbound();
    if (before?.chain && after?.chain && before.chain.join("\n") !== after.chain.join("\n")) {
      setResults((old) => {
        const next = new Map(old);
        for (const id of ids) {
          const r = next.get(id);
          if (r && r.generation === mine) next.set(id, { ...r, pathChanged: true });
        }
        return next;
      });
    }
    if (errors.length > 0) uiNotices.error(errors.join("; "), "site-connectivity-test", t("sites.done"));
    else void resolveNotices("site-connectivity-test");
  };

  const shown = [...results.values()];
  const stale = shown.some((r) => r.generation !== generation.current || r.pathChanged);
  const restricted = shown.some((r) => r.status === "restricted");
  return (
    <Modal
      open={open}
      title={t("sites.title")}
      width={560}
      onCancel={onClose}
      footer={
        <div className="actions">
          <Button
            variant="primary"
            disabled={!running || testing.size > 0}
            onClick={() => void test(SITES.map((s) => s.id))}
          >
            {t("sites.testAll")}
          </Button>
        </div>
      }
    >
      <p>{t("sites.hint")}</p>
      <ul className="vl-sites">
        {SITES.map((site) => {
          const result = results.get(site.id);
          const status = siteStatus(t, testing.has(site.id), result);
          return (
            <li key={site.id} data-site={site.id}>
              <div>
                <strong>{site.name}</strong>
                <small>{site.host}</small>
              </div>
              <span className="vl-site-status" data-tone={status.tone}>
                {status.text}
              </span>
              {result && (
                <small className="vl-site-detail">
                  {[
                    t("workflow.measuredAt", { time: new Date(result.at).toLocaleTimeString() }),
                    `${t("workflow.outbound")}: ${result.path}`,
                    result.latency_ms !== null ? `${result.latency_ms} ms` : "",
                  ]
                    .filter(Boolean)
                    .join(" · ")}
                </small>
              )}
              <Button size="small" disabled={!running || testing.size > 0} onClick={() => void test([site.id])}>
                {t("sites.test")}
              </Button>
            </li>
          );
        })}
      </ul>
      {stale && <p className="vl-sites-note">{t("workflow.contextChanged")}</p>}
      {restricted && <p className="vl-sites-note">{t("workflow.httpRestricted")}</p>}
      <p className="vl-sites-scope">{running ? t("sites.scope") : t("sites.stopped")}</p>
    </Modal>
  );
}

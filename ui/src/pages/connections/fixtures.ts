import type { ConnectionRow } from "../../ipc/client";

/** A connection row with plain defaults. */
export const row = (id: string, extra: Partial<ConnectionRow> = {}): ConnectionRow => ({
  id,
  host: `${id}.example:443`,
  network: "tcp",
  kind: "HTTPS",
  rule: "DomainSuffix",
  chains: "Proxy",
  process: "",
  process_path: "",
  up: 0,
  down: 0,
  elapsed_ms: null,
  ...extra,
});

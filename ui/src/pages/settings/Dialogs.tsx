import { useEffect, useState } from "react";
import { useText } from "../../i18n";
import { ipcClient } from "../../ipc/client";
import { Button, Modal, Segments, SettingRow, TextInput } from "../../kit";
import { notices } from "../../notices/publisher";
import { useLatestRead } from "../../utils/latestRead";
import { dnsFormKey, readUpstreams, validateDnsForm, type DnsField, type DnsForm, type DnsMode } from "./forms";

/** Edits the application's DNS settings and saves them with `set_dns_settings`. */
export function DnsDialog({
  open,
  engine,
  onClose,
  onSaved,
}: {
  open: boolean;
  engine: "mihomo" | "singbox" | undefined;
  onClose: () => void;
  onSaved: () => void;
}) {
  const t = useText();
  const [mode, setMode] = useState<DnsMode>("inherit");
  const [inputs, setInputs] = useState({ proxy: "", direct: "", bootstrap: "" });
  const [loaded, setLoaded] = useState<DnsForm | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const [saving, setSaving] = useState(false);
  const [refusal, setRefusal] = useState<{ key: string; field: DnsField } | null>(null);

  const dnsRead = useLatestRead(
    () => ipcClient.getDnsSettings(),
    (dns) => {
      setLoaded(dns);
      setMode(dns.mode);
      setInputs({
        proxy: dns.proxy_nameservers.join(", "),
        direct: dns.direct_nameservers.join(", "),
        bootstrap: dns.bootstrap_nameservers.join(", "),
      });
      void notices.resolve("dns-settings-load");
    },
    (error) => {
      setLoadFailed(true);
      notices.error(error, "dns-settings-load", t("dns.mode"));
    },
  );
  function load() {
    setLoadFailed(false);
    void dnsRead.read();
  }
  useEffect(() => {
    if (!open) {
      dnsRead.drop();
      return;
    }
    setLoadFailed(false);
    void dnsRead.read();
  }, [open, dnsRead]);
  useEffect(() => setRefusal(null), [engine]);

  const form: DnsForm = {
    mode,
    proxy_nameservers: readUpstreams(inputs.proxy),
    direct_nameservers: readUpstreams(inputs.direct),
    bootstrap_nameservers: readUpstreams(inputs.bootstrap),
  };
  const changed = loaded !== null && dnsFormKey(form) !== dnsFormKey(loaded);
  const fieldsDisabled = loaded === null || engine === undefined || saving;

  async function save() {
    if (saving || !engine) return;
    const refused = validateDnsForm(form, engine);
    if (refused) {
      setRefusal(refused);
      return;
    }
    setSaving(true);
    try {
      await ipcClient.setDnsSettings(form);
      setLoaded(form);
      void notices.resolve("dns-settings");
      void notices.success(t("dns.saved"), "dns-settings");
      onSaved();
    } catch (error) {
      notices.error(error, "dns-settings", t("dns.mode"));
    } finally {
      setSaving(false);
    }
  }

  const invalid = (field: DnsField) =>
    refusal !== null &&
    (refusal.field === field || (refusal.field === "form" && (field === "proxy" || field === "direct")));
  const input = (field: "proxy" | "direct" | "bootstrap", label: string, hint: string) => (
    <SettingRow label={label} hint={hint}>
      <TextInput
        spellCheck={false}
        placeholder="https://dns.example/dns-query"
        aria-invalid={invalid(field) || undefined}
        disabled={fieldsDisabled || (field === "bootstrap" && engine === "singbox" && inputs.bootstrap === "")}
        value={inputs[field]}
        onChange={(e) => {
          setRefusal(null);
          setInputs({ ...inputs, [field]: e.target.value });
        }}
      />
    </SettingRow>
  );

  return (
    <Modal open={open} title={t("dns.mode")} width={560} onCancel={onClose} closeDisabled={saving}>
      <div className="vl-dns-card">
        {loadFailed && (
          <div>
            <p className="vl-setting-hint">{t("dns.loadFailed")}</p>
            <Button onClick={load}>{t("dns.retry")}</Button>
          </div>
        )}
        <SettingRow label={t("dns.mode")} hint={t("dns.modeHint")}>
          <Segments
            label={t("dns.mode")}
            value={mode}
            disabled={fieldsDisabled}
            options={[
              { value: "inherit", label: t("dns.modeInherit") },
              { value: "custom", label: t("dns.modeCustom") },
            ]}
            onChange={(v) => {
              setRefusal(null);
              setMode(v);
            }}
          />
        </SettingRow>
        {mode === "custom" && (
          <div className="vl-dns-fields">
            {input("proxy", t("dns.proxy"), t("dns.proxyHint"))}
            {input("direct", t("dns.direct"), t(engine === "singbox" ? "dns.directSingboxHint" : "dns.directHint"))}
            {input(
              "bootstrap",
              t("dns.bootstrap"),
              t(engine === "singbox" ? "dns.bootstrapSingboxHint" : "dns.bootstrapHint"),
            )}
            <p className="vl-setting-hint">{t(engine === "singbox" ? "dns.noteSingbox" : "dns.noteMihomo")}</p>
            <p className="vl-setting-hint">{t("dns.noteIpv6")}</p>
          </div>
        )}
        {refusal && (
          <p id="dns-validation-error" role="alert" className="vl-field-error">
            {t(refusal.key)}
          </p>
        )}
        {loaded && (
          <div className="vl-dns-actions">
            <Button
              variant="primary"
              size="small"
              disabled={!changed || saving}
              loading={saving}
              onClick={() => void save()}
            >
              {t("dns.save")}
            </Button>
          </div>
        )}
      </div>
    </Modal>
  );
}

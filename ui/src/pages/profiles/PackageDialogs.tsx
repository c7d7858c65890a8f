import { useText } from "../../i18n";
import { Button, Modal } from "../../kit";
import type { ConfigPackage } from "./useConfigPackage";

/** The dialog that writes the configuration package to a file the user chooses. */
export function ExportPackageDialog({ pkg }: { pkg: ConfigPackage }) {
  const t = useText();
  return (
    <Modal
      open={pkg.exportOpen}
      title={t("pkg.export")}
      onCancel={() => pkg.setExportOpen(false)}
      closeDisabled={pkg.busy !== null}
      footer={
        <div className="actions">
          <Button onClick={() => pkg.setExportOpen(false)} disabled={pkg.busy !== null}>
            {t("ov.cancel")}
          </Button>
          <Button variant="primary" id="vl-package-save" loading={pkg.busy === "export"} onClick={pkg.exportPackage}>
            {t("pkg.chooseSave")}
          </Button>
        </div>
      }
    >
      <p className="vl-control-note">{t("pkg.exportHint")}</p>
    </Modal>
  );
}

/** The pending package's report, and its import. */
export function ImportPackageDialog({ pkg }: { pkg: ConfigPackage }) {
  const t = useText();
  const report = pkg.pending?.report;
  const scripts = report?.script_overrides ?? [];
  return (
    <Modal
      open={pkg.pending !== null}
      title={t("pkg.import")}
      onCancel={pkg.dropPending}
      closeDisabled={pkg.busy !== null}
      footer={
        <div className="actions">
          <Button onClick={pkg.dropPending} disabled={pkg.busy !== null}>
            {t("ov.cancel")}
          </Button>
          <Button
            variant="primary"
            id="vl-package-import"
            disabled={(report?.policy_conflicts ?? 0) !== 0}
            loading={pkg.busy === "import"}
            onClick={pkg.importPackage}
          >
            {t("pkg.import")}
          </Button>
        </div>
      }
    >
      {report && (
        <div className="vl-package-report">
          <p className="vl-control-note">
            {t("pkg.report", {
              added: report.added_profiles,
              replaced: report.replaced_profiles,
              addedOv: report.added_overrides,
              replacedOv: report.replaced_overrides,
            })}
          </p>
          <p className="vl-control-note">
            {t("pkg.policiesReport", {
              process: report.added_process_rules ?? 0,
              replacedProcess: report.replaced_process_rules ?? 0,
              sets: report.added_rule_sets ?? 0,
              replacedSets: report.replaced_rule_sets ?? 0,
            })}
          </p>
          {report.same_name_items !== 0 && (
            <p className="vl-control-note">{t("pkg.sameNames", { n: report.same_name_items })}</p>
          )}
          {report.unverified_targets !== 0 && (
            <p className="vl-control-note">{t("pkg.targetsPending", { n: report.unverified_targets })}</p>
          )}
          {report.policy_conflicts !== 0 && (
            <p className="vl-control-note" role="alert">
              {t("pkg.conflicts", { n: report.policy_conflicts })}
            </p>
          )}
          {scripts.length !== 0 && (
            <p className="vl-control-note vl-package-scripts">
              {t("pkg.scripts", { n: scripts.length, names: scripts.join(", ") })}
            </p>
          )}
          <details>
            <summary>{t("pkg.scope")}</summary>
            <p className="vl-control-note">{t("pkg.range")}</p>
            <p className="vl-control-note">{t("pkg.importHint")}</p>
          </details>
          <p className="vl-control-note">{t(report.selects_profile ? "pkg.selectsProfile" : "pkg.keepsProfile")}</p>
        </div>
      )}
    </Modal>
  );
}

#pragma once
// The blocking halves of the package commands. Every failure is a package error key
// ("pkg.error..."), never a sentence, carried as it is: the UI translates it.
#include <filesystem>
#include <optional>
#include <string>

#include "app/workflow/context.h"
#include "core/config_package/preview.h"

namespace velmoran::app::workflow {

// Reads, decodes and validates the package at `path` without any lock, then, under the workflow
// lock, compares it with a snapshot of the store, fingerprints that snapshot and keeps it
// as the one pending preview (dropping an earlier one) under a fresh random id. A failure leaves the
// pending preview as it was.
[[nodiscard]] Result<core::package::PackagePreview> read_config_package(Context& ctx,
                                                                        const std::filesystem::path& path);

// The package text of a copy of the store (taken under the workflow lock), checked as an import
// would check it. When an override is at fault and has a name, the key names it
// (pkg.errorOverrideNamed:<name>).
[[nodiscard]] Result<std::string> config_package_text(Context& ctx);

// Writes the package of a copy of the store (config_package_text) to `path` with the atomic file
// write, mode 0600.
[[nodiscard]] Result<void> write_config_package(Context& ctx, const std::filesystem::path& path);

// The change an import hands to the transaction: the fingerprint and the shared-override, conflict
// and count checks against the working copy, the merge by id, and the target check against the
// configuration that will run (rendered only with `render_check`: the commit's pure merge leaves it
// to the working copy). Its failure key also goes into `error_slot`.
[[nodiscard]] Result<void> merge_config_package(Context& ctx, core::StoreSchema& working,
                                                const core::package::PendingPackage& record,
                                                std::optional<core::Message>& error_slot, bool render_check = true);

// Takes the pending preview named `id` and merges it through the transaction, holding the workflow
// lock throughout. pkg.errorStale when `id` is not pending.
[[nodiscard]] Result<void> commit_config_package(Context& ctx, const std::string& id);

// Drops the pending preview when it is the one named `id`; anything else changes nothing. It never
// waits for the workflow lock: an import running meanwhile has taken its preview already, and a
// subscription update holding the lock has no part in the preview.
void cancel_config_package(Context& ctx, const std::string& id);

}  // namespace velmoran::app::workflow

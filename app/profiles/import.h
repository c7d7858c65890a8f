#pragma once
// Profile import: a subscription URL, pasted text, a file or a deep link becomes a new stored
// profile, checked against the engine of the settings and saved through the store commit. The
// running engine is never touched, even when the new profile becomes the active one.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/language/result.h"
#include "app/profiles/context.h"
#include "core/model/profile.h"
#include "core/share_links/subscription.h"

namespace velmoran::app::profiles {

// Largest file the file import reads: the content limit, plus the one byte that shows a file is
// longer.
inline constexpr std::size_t kMaxFileBytes = core::share_links::kMaxContentBytes;

// A new profile id: a random UUID (version 4) as 32 lowercase hexadecimal digits.
std::string new_profile_id();

// The name of a URL import without a given name: the last non-empty segment of the URL's path,
// else "Subscription" in the message language.
std::string name_from_url(std::string_view url);
// The name of a file import: the file name without its last extension; ".x" and ".." whole;
// "Local profile" when there is no stem.
std::string name_from_path(const std::filesystem::path& path);

// Whether the engine of the settings can run the store with the profile being added active: the
// refusal of that engine otherwise (the render's own message is dropped). `working` is the
// caller's working copy with that profile appended last; it ends as it began. `reading`, when
// given, is the reading of the profile's content, which the check then does not read again.
[[nodiscard]] Result<void> check_profile_compatibility(Context& ctx, core::StoreSchema& working,
                                                       std::optional<core::yaml::Value> reading = std::nullopt);

// The check an import of pasted text runs, without the import: the text converted, and the store as
// it is now with that profile added and active rendered for the engine of the settings. Success, or
// the conversion's error or the import's refusal. Renders on a copy of the current snapshot.
[[nodiscard]] Result<void> check_import_content(Context& ctx, std::string_view content);

// The common end of every import, under the workflow lock held by the caller; `reading` as for the
// compatibility check. The new profile becomes the active one when none is, unless `may_activate`
// is false (an import the user was not asked about), decided in the commit that adds it.
[[nodiscard]] Result<core::Profile> add_profile_and_save(Context& ctx, core::Profile profile,
                                                         std::optional<core::yaml::Value> reading = std::nullopt,
                                                         bool may_activate = true);

// A text that begins with "http://" or "https://" is fetched; anything else is imported as pasted
// profile text named `name`, or "Shared nodes" without one.
[[nodiscard]] Result<core::Profile> import_profile_from_url(Context& ctx, const std::string& url,
                                                            const std::optional<std::string>& name,
                                                            bool may_activate = true);
[[nodiscard]] Result<core::Profile> import_profile_from_content(Context& ctx, const std::string& name,
                                                                std::string_view content, bool may_activate = true);
// Reads the file (a regular file, not through a link, at most kMaxFileBytes) and imports it.
[[nodiscard]] Result<core::Profile> import_profile_file(Context& ctx, const std::string& path);

}  // namespace velmoran::app::profiles

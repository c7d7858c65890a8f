#include "app/profiles/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "app/language/message_language.h"
#include "app/profiles/texts.h"
#include "core/random/random.h"
#include "core/share_links/helpers.h"
#include "core/share_links/texts.h"
#include "core/store/store_commit.h"
#include "core/store/store_edits.h"
#include "core/text/percent.h"
#include "core/text/unicode.h"
#include "core/text/utf8.h"
#include "core/url/url.h"

namespace velmoran::app::profiles {

namespace {

std::uint64_t now_secs(Context& ctx) { return core::share_links::unix_secs_at(ctx.clock.wall()); }

// Closes a descriptor on every path.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string new_profile_id() { return core::random::uuid_v4_hex(); }

std::string name_from_url(std::string_view url) {
  // The name comes from the path alone: the query and the fragment often carry a token.
  if (auto parsed = core::url::Url::parse(url)) {
    const auto& segments = parsed->path_segments();
    for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
      if (it->empty()) continue;
      // Shown as the user wrote it: escapes of readable text are decoded.
      auto decoded = core::text::percent_decode(*it);
      return decoded ? *decoded : *it;
    }
  }
  return localized(texts::subscription_name());
}

std::string name_from_path(const std::filesystem::path& path) {
  const std::filesystem::path stem = path.filename().stem();
  if (stem.empty()) return localized(texts::local_profile_name());
  return stem.string();
}

[[nodiscard]] Result<void> check_profile_compatibility(Context& ctx, core::StoreSchema& working,
                                                       std::optional<core::yaml::Value> reading) {
  // The trial is the working copy itself with its last profile made active, and set back after:
  // a store of large profiles is not copied once more for one render.
  const std::optional<std::string> active = std::exchange(working.active_profile, working.profiles.back().id);
  const bool runs = ctx.renderer.check(working, !ctx.changes.phase().safe_mode(), std::move(reading)).has_value();
  working.active_profile = active;
  if (runs) return {};
  return fail(working.engine.engine == core::EngineKind::Singbox ? texts::singbox_incompatible()
                                                                 : texts::mihomo_incompatible());
}

[[nodiscard]] Result<core::Profile> add_profile_and_save(Context& ctx, core::Profile profile,
                                                         std::optional<core::yaml::Value> reading, bool may_activate) {
  const std::string id = profile.id;
  // The check renders, so it runs on a working copy outside the store lock; the commit adds the
  // profile as a pure edit, and the check is made again when the document changed in between.
  while (true) {
    auto [doc, revision] = ctx.store.versioned();
    {
      core::StoreSchema working = core::clone_store_schema(doc->schema);
      doc.reset();
      const bool present = core::find_profile(working.profiles, id) != nullptr;
      working.profiles.push_back(profile);
      if (auto compatible = check_profile_compatibility(ctx, working, std::exchange(reading, std::nullopt));
          !compatible)
        return fail(compatible.error());
      if (present) return fail(texts::profile_exists(id));
    }
    auto committed = ctx.store.commit_at(revision, [&](core::StoreSchema& live) -> Result<void> {
      if (core::find_profile(live.profiles, id)) return fail(texts::profile_exists(id));
      live.profiles.push_back(profile);
      if (!live.active_profile && may_activate) live.active_profile = id;
      return {};
    });
    if (!committed) continue;  // another change came first: check again on the new document
    if (!*committed) return fail(committed->error());
    return profile;
  }
}

namespace {

// The slow work is done; the workflow lock guards the check and the save.
[[nodiscard]] Result<core::Profile> add_under_locks(Context& ctx, core::Profile profile, core::yaml::Value reading,
                                                    bool may_activate) {
  const auto workflow = ctx.workflow.acquire();
  return add_profile_and_save(ctx, std::move(profile), std::move(reading), may_activate);
}

}  // namespace

[[nodiscard]] Result<core::Profile> import_profile_from_content(Context& ctx, const std::string& name,
                                                                std::string_view content, bool may_activate) {
  auto converted = core::share_links::convert_subscription_content(content);
  if (!converted) return fail(converted.error().message());
  core::Profile p;
  p.id = new_profile_id();
  p.name = name;
  p.kind = core::ProfileKind::Local;
  p.content = std::move(converted->content);
  p.last_updated = now_secs(ctx);
  // The conversion's reading of the content is the one the check needs: the content is not read twice.
  return add_under_locks(ctx, std::move(p), std::move(converted->document), may_activate);
}

[[nodiscard]] Result<void> check_import_content(Context& ctx, std::string_view content) {
  auto converted = core::share_links::convert_subscription_content(core::text::trim(content));
  if (!converted) return fail(converted.error().message());
  core::StoreSchema working = core::clone_store_schema(ctx.store.snapshot()->schema);
  core::Profile p;
  p.id = new_profile_id();
  p.kind = core::ProfileKind::Local;
  p.content = std::move(converted->content);
  working.profiles.push_back(std::move(p));
  // On a copy of the snapshot: the render may run override scripts for seconds.
  return check_profile_compatibility(ctx, working, std::move(converted->document));
}

[[nodiscard]] Result<core::Profile> import_profile_from_url(Context& ctx, const std::string& url,
                                                            const std::optional<std::string>& name, bool may_activate) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return import_profile_from_content(ctx, name ? *name : localized(texts::shared_nodes()), url, may_activate);
  }
  auto fetched = fetch_subscription(url, ctx.fetch);
  if (!fetched) return fail(fetched.error().message());
  // The conversion already ran the content check on the converted text.
  core::Profile p;
  p.id = new_profile_id();
  p.name = name ? *name : name_from_url(url);
  p.kind = core::ProfileKind::Remote;
  p.url = url;
  p.content = std::move(fetched->content.content);
  p.last_updated = now_secs(ctx);
  p.traffic = fetched->traffic;
  return add_under_locks(ctx, std::move(p), std::move(fetched->content.document), may_activate);
}

[[nodiscard]] Result<core::Profile> import_profile_file(Context& ctx, const std::string& path) {
  auto read_failure = [&](core::Message reason) { return fail(texts::read_file_failed(path, std::move(reason))); };
  auto system_failure = [&] { return read_failure(core::Message::verbatim(std::strerror(errno))); };
  // A dropped or chosen path is opened as it is: no link is followed, a device or a pipe is not
  // waited on, and at most one byte past the content limit is read.
  Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) return system_failure();
  struct stat st{};
  if (::fstat(file.fd, &st) != 0) return system_failure();
  if (!S_ISREG(st.st_mode)) return read_failure(texts::not_a_regular_file());
  std::string text;
  text.resize(kMaxFileBytes + 1);
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(file.fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_failure();
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  if (got > kMaxFileBytes) {
    return fail(texts::file_failed(
        path, core::share_links::share_subscription_error(core::share_links::texts::content_too_large()).message()));
  }
  if (!core::text::is_valid_utf8(text)) return read_failure(texts::not_utf8());
  auto imported = import_profile_from_content(ctx, name_from_path(path), text);
  if (!imported) return fail(texts::file_failed(path, imported.error()));
  return imported;
}

}  // namespace velmoran::app::profiles

#include "app/profiles/import.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "app/profiles/texts.h"
#include "app/settings/language/message_language.h"
#include "core/share_links/helpers.h"
#include "core/share_links/texts.h"
#include "core/store/store_commit.h"
#include "core/store/store_edits.h"
#include "core/text/percent.h"
#include "core/text/utf8.h"
#include "core/url/url.h"

namespace velmoran::app::profiles {

namespace {

std::string error_text(const core::CoreError& e) { return localized(e.message()); }

std::uint64_t now_secs(Context& ctx) { return core::share_links::unix_secs_at(ctx.clock.wall()); }

// Closes a descriptor on every path.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string new_profile_id() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(32);
  for (unsigned char x : b) fmt::format_to(std::back_inserter(out), "{:02x}", x);
  return out;
}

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

std::expected<void, std::string> check_profile_compatibility(Context& ctx, core::StoreSchema& working,
                                                             std::optional<core::yaml::Value> reading) {
  // The trial is the working copy itself with its last profile made active, and set back after:
  // a store of large profiles is not copied once more for one render.
  const std::optional<std::string> active = std::exchange(working.active_profile, working.profiles.back().id);
  const bool runs = ctx.app.render_check(working, std::move(reading)).has_value();
  working.active_profile = active;
  if (runs) return {};
  return std::unexpected(localized(working.engine.engine == core::EngineKind::Singbox ? texts::singbox_incompatible()
                                                                                      : texts::mihomo_incompatible()));
}

std::expected<core::Profile, std::string> add_profile_and_save(Context& ctx, core::Profile profile,
                                                               std::optional<core::yaml::Value> reading,
                                                               bool may_activate) {
  std::optional<std::string> refusal;
  auto refuse = [&](std::string text) {
    refusal = std::move(text);
    return std::expected<void, core::Message>(std::unexpected(core::Message::verbatim(*refusal)));
  };
  auto committed = core::commit_store_with_rollback(ctx.store, [&](core::StoreSchema& working) {
    // The profile is moved to the end of the working copy at once, where the check renders it (a
    // profile's content may be megabytes); a refusal discards the working copy with it.
    const bool present = core::find_profile(working.profiles, profile.id) != nullptr;
    working.profiles.push_back(std::move(profile));
    const std::string& id = working.profiles.back().id;
    if (auto compatible = check_profile_compatibility(ctx, working, std::move(reading)); !compatible)
      return refuse(compatible.error());
    if (present) return refuse(localized(texts::profile_exists(id)));
    if (!working.active_profile && may_activate) working.active_profile = id;
    return std::expected<void, core::Message>();
  });
  if (!committed) return std::unexpected(refusal ? *refusal : localized(committed.error()));
  // The saved document is the live one now; the caller still holds the store lock.
  return ctx.store.schema.profiles.back();
}

namespace {

// The slow work is done; the workflow lock, then the store lock, guard the check and the save.
std::expected<core::Profile, std::string> add_under_locks(Context& ctx, core::Profile profile,
                                                          core::yaml::Value reading, bool may_activate) {
  std::lock_guard workflow(ctx.workflow_mu);
  std::lock_guard store(ctx.store_mu);
  return add_profile_and_save(ctx, std::move(profile), std::move(reading), may_activate);
}

}  // namespace

std::expected<core::Profile, std::string> import_profile_from_content(Context& ctx, const std::string& name,
                                                                      std::string_view content, bool may_activate) {
  auto converted = core::share_links::convert_subscription_content(content);
  if (!converted) return std::unexpected(error_text(converted.error()));
  core::Profile p;
  p.id = new_profile_id();
  p.name = name;
  p.kind = core::ProfileKind::Local;
  p.content = std::move(converted->content);
  p.last_updated = now_secs(ctx);
  // The conversion's reading of the content is the one the check needs: the content is not read twice.
  return add_under_locks(ctx, std::move(p), std::move(converted->document), may_activate);
}

std::expected<core::Profile, std::string> import_profile_from_url(Context& ctx, const std::string& url,
                                                                  const std::optional<std::string>& name,
                                                                  bool may_activate) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return import_profile_from_content(ctx, name ? *name : localized(texts::shared_nodes()), url, may_activate);
  }
  auto fetched = fetch_subscription(url, ctx.fetch);
  if (!fetched) return std::unexpected(error_text(fetched.error()));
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

std::expected<core::Profile, std::string> import_profile_file(Context& ctx, const std::string& path) {
  auto read_failure = [&](std::string_view reason) {
    return std::unexpected(localized(texts::read_file_failed(path, reason)));
  };
  // A dropped or chosen path is opened as it is: no link is followed, a device or a pipe is not
  // waited on, and at most one byte past the content limit is read.
  Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) return read_failure(std::strerror(errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return read_failure(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return read_failure(localized(texts::not_a_regular_file()));
  std::string text;
  text.resize(kMaxFileBytes + 1);
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(file.fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_failure(std::strerror(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  if (got > kMaxFileBytes) {
    return std::unexpected(fmt::format(
        "{}: {}", path,
        error_text(core::share_links::share_subscription_error(core::share_links::texts::content_too_large()))));
  }
  if (!core::text::is_valid_utf8(text)) return read_failure(localized(texts::not_utf8()));
  auto imported = import_profile_from_content(ctx, name_from_path(path), text);
  if (!imported) return std::unexpected(fmt::format("{}: {}", path, imported.error()));
  return imported;
}

}  // namespace velmoran::app::profiles

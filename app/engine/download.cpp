/*
 * Downloads an engine release and puts it in place of the installed executable. The release table
 * gives the path, the pinned digest and the base URLs, which are tried in order until one attempt
 * succeeds. An attempt works in a temporary directory beside the target: it fetches the archive,
 * compares its digest, unpacks it, records the digest of the executable and finally renames it
 * over the target. A failure before that rename leaves the old executable in place.
 */
#include "app/engine/download.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/engine/digest.h"
#include "app/engine/http.h"
#include "app/engine/release_table.h"
#include "app/engine/texts.h"
#include "app/engine/tun_copy.h"
#include "app/language/message_language.h"
#include "core/fs/file_ops.h"
#include "core/random/random.h"

namespace velmoran::app::engine {

using namespace std::chrono_literals;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// ".core-install-" and 6 random letters or digits.
std::string temp_dir_name() { return ".core-install-" + core::random::token(core::random::kAlphanumeric, 6); }

// A directory removed with its contents when the attempt ends, whatever the outcome.
struct TempDir {
  // Empty until mkdir has succeeded, so the destructor removes only a directory this attempt
  // created.
  fs::path path;
  ~TempDir() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

[[nodiscard]] Result<> attempt(const std::string& url, const fs::path& target, const CoreAsset& asset,
                               const InstallProgress& progress, platform::Clock& clock) {
  progress("downloading", url);
  if (!target.has_parent_path()) return fail(texts::missing_parent());
  TempDir dir;
  for (int tries = 0; tries < 8 && dir.path.empty(); ++tries) {
    // A sibling of the target lies on the same file system, which the final rename needs. Only a
    // name already in use leads to another try, up to eight; other errors end the attempt.
    const fs::path p = target.parent_path() / temp_dir_name();
    if (::mkdir(p.c_str(), 0700) == 0)
      dir.path = p;
    else if (errno != EEXIST)
      return fail(texts::create_temp_dir(errno_text(errno)));
  }
  if (dir.path.empty()) return fail(texts::create_temp_dir(errno_text(EEXIST)));
  const fs::path archive = dir.path / "archive";
  const int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(texts::create_download_file(errno_text(errno)));
  std::string write_error;
  bool too_large = false;
  std::uint64_t received = 0;
  const std::uint64_t cap = release_table().max_archive_bytes;
  HttpOptions o;
  o.clock = &clock;
  o.overall = 180s;
  o.connect = 30s;
  o.max_redirects = 5;
  o.ca_file = release_table().ca_file;
  auto r = http_request(url, o, [&](std::string_view chunk) {
    // Counted before writing, so the piece that crosses the limit is not stored: with a cap of
    // 100, a piece of 50 after 60 bytes makes 110 and stops the transfer.
    received += chunk.size();
    if (received > cap) {
      too_large = true;
      return BodyNext::Stop;
    }
    if (auto w = core::fs::write_all_fd(fd, chunk); !w) {
      write_error = w.error().to_string();
      return BodyNext::Stop;
    }
    return BodyNext::More;
  });
  // Closed before any result is judged, so the returns below need not care about the descriptor.
  const int close_rc = ::close(fd);
  // The reasons noted by the callback are tested before the request's own result, so a transfer
  // stopped on purpose is reported with its actual cause.
  if (too_large) return fail(texts::download_too_large(cap));
  if (!write_error.empty()) return fail(texts::write_download_file(write_error));
  if (!r) return fail(core::Message::verbatim(r.error().text));
  if (r->status >= 400) {
    const std::string& at = r->url.empty() ? url : r->url;
    if (r->redirected_from) return fail(texts::download_status_redirected(at, r->status, *r->redirected_from));
    return fail(texts::download_status(at, r->status));
  }
  if (close_rc != 0) return fail(texts::write_download_file(errno_text(errno)));
  progress("verifying", url);
  auto digest = sha256_hex_file(archive);
  if (!digest) return fail(texts::read_for_digest(digest.error().message()));
  // Compared before unpacking, so bytes that differ from the pinned archive never reach the
  // extractor. The dereference of the pinned digest relies on download_core_binary refusing assets
  // without one.
  if (*digest != *asset.sha256) return fail(texts::download_digest_mismatch(*digest, *asset.sha256));
  const fs::path unpacked = dir.path / target.filename();
  if (auto x = extract_core_archive(archive, unpacked, asset.tar); !x) return fail(x.error());
  struct stat st{};
  if (::stat(unpacked.c_str(), &st) != 0) return fail(texts::read_unpacked(errno_text(errno)));
  if (static_cast<std::uint64_t>(st.st_size) < kMinEngineExecutableBytes)
    return fail(texts::unpacked_too_small(static_cast<std::int64_t>(st.st_size)));
  // Extraction creates the file with mode 0600. Setting the execute bits before the rename means
  // the target is executable from the moment it appears.
  if (::chmod(unpacked.c_str(), 0755) != 0) return fail(texts::set_permissions(errno_text(errno)));
  // What was unpacked from the proven archive, for whatever later checks the executable. The record
  // goes first: should the replacement fail, a record of the new digest beside the old executable
  // trusts nothing.
  auto executable_digest = sha256_hex_file(unpacked);
  if (!executable_digest) return fail(texts::read_unpacked(executable_digest.error().message()));
  // The record is 64 digits and a newline, 65 bytes, exactly the largest size
  // read_installed_digest accepts.
  if (auto w = core::fs::write_file_atomic(installed_digest_path(target), *executable_digest + "\n"); !w)
    return fail(texts::record_digest(w.error().to_string()));
  // The rename swaps the name in one step: the path leads to either the old executable or the new
  // one, and a process running the old one keeps its file.
  if (::rename(unpacked.c_str(), target.c_str()) != 0) return fail(texts::replace_binary(errno_text(errno)));
  return {};
}

}  // namespace

fs::path installed_digest_path(const fs::path& executable) {
  fs::path record = executable;
  // Appends to the file name instead of replacing an extension: "sing-box" becomes
  // "sing-box.sha256".
  record += ".sha256";
  return record;
}

std::optional<std::string> read_installed_digest(const fs::path& executable) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from hanging if the name is a FIFO.
  const int fd = ::open(installed_digest_path(executable).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::string text(66, '\0');
  ssize_t n = -1;
  // Only a regular file of the effective user with mode exactly 0600 is read. Otherwise n stays -1
  // and the answer is none, as for a missing record.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0600 &&
      st.st_size <= 65) {
    while ((n = ::read(fd, text.data(), text.size())) < 0 && errno == EINTR) {
    }
  }
  ::close(fd);
  if (n < 0) return std::nullopt;
  // The buffer has one byte more than the accepted size, so a file that grew to 66 bytes after
  // fstat yields at least 65 characters here and fails the digest check.
  text.resize(static_cast<std::size_t>(n));
  if (text.ends_with('\n')) text.pop_back();
  if (!is_sha256_hex(text)) return std::nullopt;
  return text;
}

std::string CoreBinaryInfo::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["path"] = path;
  j["source"] = source;
  j["version"] = version;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Both kinds are gzip streams. The raw format presents the decompressed stream as a single entry,
// taken as it is; a tar is searched for the first regular file named "sing-box".
[[nodiscard]] Result<> extract_core_archive(const fs::path& archive, const fs::path& target, bool tar) {
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  if (tar)
    archive_read_support_format_tar(a);
  else
    archive_read_support_format_raw(a);
  // Frees the reader on the failure paths. The error texts are copied into strings beforehand
  // because libarchive's own text belongs to the reader.
  auto give_up = [&](core::Message message) {
    archive_read_free(a);
    return fail(std::move(message));
  };
  if (archive_read_open_filename(a, archive.c_str(), 32768) != ARCHIVE_OK) {
    const std::string why = archive_error_string(a) ? archive_error_string(a) : "cannot open";
    return give_up(tar ? texts::archive_tar(why) : texts::archive_gunzip(why));
  }
  archive_entry* entry = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) {
      if (tar) return give_up(texts::singbox_not_in_tar());
      return give_up(texts::gunzip_empty());
    }
    // A warning still delivers a usable header, so only worse results end the search.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      const std::string why = archive_error_string(a) ? archive_error_string(a) : "read error";
      return give_up(tar ? texts::archive_tar(why) : texts::archive_gunzip(why));
    }
    if (tar) {
      const char* name = archive_entry_pathname(entry);
      if (!name || archive_entry_filetype(entry) != AE_IFREG) continue;
      std::string_view n(name);
      while (!n.empty() && n.back() == '/') n.remove_suffix(1);
      const auto slash = n.rfind('/');
      // Compares the last path component: "release/sing-box" matches, while "release/sing-box.txt"
      // does not.
      if ((slash == std::string_view::npos ? n : n.substr(slash + 1)) != "sing-box") continue;
    }
    break;
  }
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return give_up(core::Message::verbatim(errno_text(errno)));
  char buf[8192];
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      const std::string why = archive_error_string(a) ? archive_error_string(a) : "read error";
      ::close(out);
      return give_up(tar ? texts::archive_extract(why) : texts::archive_gunzip(why));
    }
    if (auto w = core::fs::write_all_fd(out, std::string_view(buf, static_cast<std::size_t>(n))); !w) {
      ::close(out);
      const std::string why = w.error().to_string();
      return give_up(tar ? texts::archive_extract(why) : texts::archive_gunzip(why));
    }
  }
  ::close(out);
  archive_read_free(a);
  return {};
}

[[nodiscard]] Result<CoreBinaryInfo> download_core_binary(const fs::path& data_dir, std::string_view engine,
                                                          const InstallProgress& progress, platform::Clock& clock) {
  const ReleaseTable& table = release_table();
  const std::string path = release_path(table, engine, current_os(), current_arch());
  const auto slash = path.rfind('/');
  // Needs a directory part and a name after it: "v1/core.gz" gives "core.gz", while "core.gz"
  // alone or "v1/" is refused.
  if (slash == std::string::npos || slash + 1 == path.size()) return fail(texts::missing_asset_name(path));
  const std::string name = path.substr(slash + 1);
  const CoreAsset* asset = find_asset(table, name);
  // Refused before any request is sent: an asset without a pinned digest could not be checked
  // after the download.
  if (!asset || !asset->sha256) return fail(texts::asset_not_pinned(name));
  const fs::path binaries = data_dir / "binaries";
  if (auto r = core::fs::ensure_private_dir(binaries); !r) return fail(core::Message::verbatim(r.error().to_string()));
  const fs::path target = binaries / (engine == "sing-box" ? "sing-box" : "mihomo");
  core::Message last_error = texts::no_source_attempted();
  bool installed = false;
  for (const auto& base : engine == "sing-box" ? table.singbox_bases : table.mihomo_bases) {
    const std::string url = base + "/" + path;
    auto r = attempt(url, target, *asset, progress, clock);
    if (r) {
      installed = true;
      break;
    }
    // Any failure, a local one such as a full disk included, moves on to the next base; only the
    // last error is reported.
    last_error = texts::source_failed(url, r.error());
  }
  if (!installed) return fail(texts::all_mirrors_failed(last_error));
  progress("done", target.string());
  // The installation is already complete, so a failed version probe gives an empty version, not a
  // failure.
  return CoreBinaryInfo{target.string(), "data", probe_core_version(target, clock).value_or("")};
}

}  // namespace velmoran::app::engine

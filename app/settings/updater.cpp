/*
 * Finds, fetches and installs a newer release of the program on Linux. A check asks the endpoints
 * in order for a JSON manifest and turns it into an UpdateRecord; the download streams the archive
 * that record names into a nameless temporary file, maps it and verifies its signature; the
 * install verifies the same bytes again, unpacks them beside the installed tree and swaps the two
 * directories. The record carries the key, proxy, timeout and trust roots from the check to the
 * later steps. Within an UpdateArchive the order is create, append, seal, then bytes. Failures
 * come back as Result values with a message, and the installed tree stays untouched until the
 * final swap.
 */
#include "app/settings/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/language/message_language.h"
#include "app/platform/modules/modules.h"
#include "app/platform/net/http.h"
#include "app/settings/minisign.h"
#include "app/settings/texts.h"
#include "core/fs/fault.h"

namespace velmoran::app::settings {

namespace fs = std::filesystem;

namespace {

// The system's words for an error number.
core::Message os_error(int err) { return core::Message::verbatim(core::os_error_text(err)); }

}  // namespace

// ---- versions ----

namespace {

// The whole text must be a decimal number that fits 64 bits: a leading zero ("01"), a trailing
// character ("1a") and an overflow are all refused, while a lone "0" passes.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

// Returns nothing for a malformed version. "1.2.3-rc.1+b7" first loses "+b7", then splits at the
// first dash into the core "1.2.3" and the pre-release identifiers "rc" and "1".
std::optional<SemVer> parse_semver(std::string_view text) {
  // Build metadata goes first because it may hold a dash itself: in "1.2.3+a-b" that dash must not
  // start a pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view core = text, pre;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
  }
  SemVer v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = core.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    if (!parse_number(core.substr(0, dot), *parts[i])) return std::nullopt;
    core = i < 2 ? core.substr(dot + 1) : std::string_view{};
  }
  while (!pre.empty()) {
    const auto dot = pre.find('.');
    const std::string_view id = pre.substr(0, dot);
    if (id.empty() || id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
                          std::string_view::npos)
      return std::nullopt;
    // Refusing leading zeros in numeric identifiers is also what lets compare_semver order them by
    // length.
    if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    v.pre.emplace_back(id);
    if (dot == std::string_view::npos) break;
    pre = pre.substr(dot + 1);
    // A dot with nothing after it, as in "1.0.0-rc.", would otherwise end the loop and pass as
    // "rc".
    if (pre.empty()) return std::nullopt;
  }
  return v;
}

// Returns -1, 0 or 1 for a older than, equal to or newer than b. The numbers decide first, then
// the pre-release identifiers from left to right.
int compare_semver(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  // With equal numbers, a version without a pre-release is the newer one: 1.0.0 against 1.0.0-rc.1
  // gives 1.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    const bool nx = all_digits(x), ny = all_digits(y);
    if (nx && ny) {
      // Numeric identifiers are never converted, so their length can't overflow anything. Without
      // leading zeros the longer one is the larger: "9" against "10" gives -1 by size, and "10"
      // against "11" falls to the text comparison.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (nx != ny) {
      // A numeric identifier ranks below one with letters: "1" comes before "beta".
      return nx ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  if (a.pre.size() == b.pre.size()) return 0;
  // All shared identifiers are equal, so the longer list is newer: "rc" comes before "rc.1".
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

// The architecture is fixed when the program is built, so an x86_64 build answers "linux-x86_64"
// on whatever machine it runs.
std::string platform_key() {
#if defined(__x86_64__)
  const char* arch = "x86_64";
#elif defined(__aarch64__)
  const char* arch = "aarch64";
#else
  const char* arch = "unknown";
#endif
  return fmt::format("linux-{}", arch);
}

// ---- HTTP ----

namespace {

struct HttpResult {
  long status = 0;
  std::string reason;
};

// Both callers fill this by position, so a field that is moved or inserted shifts their values.
struct GetOptions {
  std::optional<std::string> proxy;
  std::chrono::milliseconds timeout;
  std::vector<std::string> headers;
  bool https_only = false;
  std::uint64_t cap = 0;
  std::optional<fs::path> trust_roots;
  // Borrowed, so it must outlive the request. It receives the size of the block just received, not
  // a running total, and the stated full length if the server gave one; null or an empty function
  // means no progress reports.
  const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>* chunk = nullptr;
  platform::Clock* clock = &platform::system_clock();
};

enum class GetFailure { Other, TimedOut, TooLarge };

struct GetError {
  GetFailure kind;
  core::Message text;
};

// One GET whose body goes to `sink`, at most `o.cap` bytes of it; redirects lead to https alone.
[[nodiscard]] std::expected<HttpResult, GetError> http_get(const std::string& url, const GetOptions& o,
                                                           std::function<bool(std::string_view)> sink) {
  platform::net::HttpOptions h;
  h.clock = o.clock;
  // A zero or negative time limit is raised to one millisecond.
  h.overall = std::max<std::chrono::milliseconds>(o.timeout, std::chrono::milliseconds(1));
  h.proxy = o.proxy;
  h.headers = o.headers;
  h.https_only = o.https_only;
  h.redirect_https_only = true;
  h.max_redirects = 5;
  h.ca_file = o.trust_roots;
  h.max_body = o.cap;
  // Filled by the head callback and read by the body callback, so progress reports can carry the
  // full length.
  std::optional<std::uint64_t> length;
  h.on_head = [&](const platform::net::HttpHead& head) { length = head.content_length; };
  auto answer = platform::net::http_request(url, h, [&](std::string_view bytes) {
    if (o.chunk && *o.chunk) (*o.chunk)(bytes.size(), length);
    return sink(bytes) ? platform::net::BodyNext::More : platform::net::BodyNext::Stop;
  });
  if (!answer) {
    using Kind = platform::net::HttpFailure::Kind;
    const auto& f = answer.error();
    // The text stays empty because the caller words this case: it knows whether a manifest or an
    // archive was too large.
    if (f.kind == Kind::TooLarge) return std::unexpected(GetError{GetFailure::TooLarge, {}});
    return std::unexpected(GetError{f.kind == Kind::Timeout ? GetFailure::TimedOut : GetFailure::Other,
                                    texts::request_failed(url, f.text)});
  }
  // An answer with any status counts as success here; the callers test for 200 to 299 themselves.
  HttpResult r;
  r.status = answer->status;
  // "HTTP/1.1 404 Not Found" -> "404 Not Found"
  r.reason = answer->reason.empty() ? std::to_string(r.status) : answer->reason;
  return r;
}

}  // namespace

// ---- check ----

[[nodiscard]] Result<std::optional<UpdateRecord>> read_update_manifest(std::string_view text,
                                                                       const UpdaterConfig& config) {
  // An empty optional means there is no update for this program, which is distinct from a failure.
  // The running version is parsed before the manifest, since nothing can be compared without it.
  const auto current = parse_semver(config.current_version);
  if (!current) return fail(texts::running_version_not_semver(config.current_version));
  // With exceptions turned off, broken JSON yields a discarded value, which is not an object and
  // so fails the next test.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("version") || !j["version"].is_string()) return fail(texts::manifest_invalid());
  UpdateRecord r;
  r.version = j["version"].get<std::string>();
  const auto offered = parse_semver(r.version);
  if (!offered) return fail(texts::manifest_version_not_semver(r.version));
  // An equal or older offer ends here, before the platform entries are looked at, so faults in
  // those go unreported. Build metadata doesn't count: 1.4.0+b2 is no update for 1.4.0.
  if (compare_semver(*offered, *current) <= 0) return std::nullopt;
  if (j.contains("notes") && j["notes"].is_string()) r.notes = j["notes"].get<std::string>();
  if (!j.contains("platforms") || !j["platforms"].is_object()) return fail(texts::manifest_invalid());
  const auto& platforms = j["platforms"];
  // A release that was not built for this platform is no update rather than an error.
  if (!platforms.contains(config.platform)) return std::nullopt;
  const auto& entry = platforms[config.platform];
  if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() || !entry.contains("signature") ||
      !entry["signature"].is_string())
    return fail(texts::platform_entry_invalid());
  // The size is optional, but if present it must be a positive whole number: the download uses it
  // both as its limit and as the exact length to expect.
  if (entry.contains("size")) {
    if (!entry["size"].is_number_unsigned() || entry["size"].get<std::uint64_t>() == 0)
      return fail(texts::platform_entry_invalid());
    r.size = entry["size"].get<std::uint64_t>();
  }
  r.url = entry["url"].get<std::string>();
  // The manifest is not signed: the archive it names comes over an authenticated connection only.
  if (r.url.size() < 8 || strncasecmp(r.url.c_str(), "https://", 8) != 0) return fail(texts::archive_not_https());
  // The manifest holds the signature in base64; the record keeps the decoded form, which
  // verify_update_archive hands to minisign_verify.
  auto signature = base64_decode(entry["signature"].get<std::string>());
  if (!signature) return fail(texts::manifest_signature_not_base64());
  r.signature = std::move(*signature);
  r.pubkey = config.pubkey;
  r.proxy = config.proxy;
  r.timeout = config.timeout;
  r.trust_roots = config.trust_roots;
  return r;
}

// Endpoints are fallbacks for one another: a failed request or a status outside 200 to 299 moves
// on to the next, and the last such error is reported if none answers. config.clock must not be
// null.
[[nodiscard]] Result<std::optional<UpdateRecord>> updater_check(const UpdaterConfig& config) {
  if (config.endpoints.empty()) return fail(texts::no_endpoint());
  // One limit for the whole check, however many endpoints it asks.
  platform::Clock& clock = *config.clock;
  const auto deadline = clock.monotonic() + config.timeout;
  core::Message last_error;
  for (const auto& url : config.endpoints) {
    // The cast drops fractions, so less than a millisecond left counts as a timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.monotonic());
    if (left <= std::chrono::milliseconds(0)) return fail(texts::check_timeout());
    std::string body;
    GetOptions o{config.proxy, left,        {"Accept: application/json"}, false, kManifestCap, config.trust_roots,
                 nullptr,      config.clock};
    auto r = http_get(url, o, [&body](std::string_view bytes) {
      body.append(bytes);
      return true;
    });
    if (!r) {
      // The request was given all the time that remained, so a timeout leaves none for another
      // endpoint.
      if (r.error().kind == GetFailure::TimedOut) return fail(texts::check_timeout());
      last_error = r.error().kind == GetFailure::TooLarge ? texts::manifest_too_large() : r.error().text;
      continue;
    }
    if (r->status < 200 || r->status > 299) {
      last_error = texts::manifest_status(r->reason);
      continue;
    }
    // The first good status decides, even if its manifest turns out invalid or offers nothing
    // newer; later endpoints are not asked.
    return read_update_manifest(body, config);
  }
  return fail(std::move(last_error));
}

// ---- download ----

Result<UpdateArchive> UpdateArchive::create(const fs::path& dir) {
  // An empty directory argument means the system's temporary one.
  const fs::path where = dir.empty() ? fs::temp_directory_path() : dir;
  UpdateArchive a;
  a.fd_ = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (a.fd_ < 0) {
    // A file system without unnamed files: a named one, unlinked at once.
    std::string tmpl = (where / ".velmoran-update-XXXXXX").string();
    // mkostemp writes the name it chose into tmpl, and the unlink below needs that name. The open
    // descriptor keeps the contents alive until it is closed.
    a.fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (a.fd_ < 0) return fail(texts::store_failed(os_error(errno)));
    ::unlink(tmpl.c_str());
  }
  return a;
}

// The source is left with no descriptor and no mapping, so its destructor can't close or unmap
// what now belongs here. The mapping keeps its address, so views from bytes() stay valid across a
// move.
UpdateArchive::UpdateArchive(UpdateArchive&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(std::exchange(other.size_, 0)),
      map_(std::exchange(other.map_, nullptr)) {}

UpdateArchive& UpdateArchive::operator=(UpdateArchive&& other) noexcept {
  if (this != &other) {
    // What this object held must go first, or its descriptor and mapping would leak.
    release();
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
    map_ = std::exchange(other.map_, nullptr);
  }
  return *this;
}

UpdateArchive::~UpdateArchive() { release(); }

void UpdateArchive::release() {
  // The unmapping needs the length, so size_ is cleared last. The reset values make a second call
  // do nothing.
  if (map_) ::munmap(map_, size_);
  if (fd_ >= 0) ::close(fd_);
  map_ = nullptr;
  fd_ = -1;
  size_ = 0;
}

// A write may take just part of the bytes, so the loop goes on with the rest, and an interrupted
// write is tried again. size_ counts what was really written, even when a later write fails.
Result<> UpdateArchive::append(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(texts::store_failed(os_error(errno)));
    bytes.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Maps the file for reading, and does nothing if it is already mapped. No append may follow,
// because size_ is also the length of the mapping that bytes() and release() use.
Result<> UpdateArchive::seal() {
  // mmap refuses a length of zero, so an empty archive stays unmapped and bytes() gives an empty
  // view.
  if (map_ || size_ == 0) return {};
  void* m = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
  if (m == MAP_FAILED) return fail(texts::read_failed(os_error(errno)));
  map_ = m;
  return {};
}

// Empty until seal() has mapped the file. The view lasts as long as the mapping, so it must not
// outlive the archive that owns it.
std::string_view UpdateArchive::bytes() const {
  return map_ ? std::string_view(static_cast<const char*>(map_), size_) : std::string_view{};
}

// Checks the signature first, then that the signed comment names the version the manifest offered.
// Without the second step, a manifest could present an older, validly signed archive as a newer
// release.
[[nodiscard]] Result<> verify_update_archive(std::string_view archive, const UpdateRecord& record) {
  auto key = decode_packaged_public_key(record.pubkey);
  if (!key) return fail(key.error());
  auto comment = minisign_verify(archive, record.signature, *key);
  if (!comment) return fail(comment.error());
  // The trusted comment names the version it was signed for, among other words.
  const std::string expected = "version:" + record.version;
  std::string_view rest = *comment;
  bool found = false;
  while (!rest.empty() && !found) {
    const auto sp = rest.find_first_of(" \t");
    // Whole words are compared, so "version:1.2.3" is not found in "version:1.2.30". The version
    // must match as text, build metadata included.
    found = rest.substr(0, sp) == expected;
    rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1);
  }
  if (!found) return fail(texts::signed_for_other_version(record.version));
  return {};
}

// Any early return destroys the archive, which closes its descriptor and so drops the nameless
// file.
[[nodiscard]] Result<UpdateArchive> updater_download(
    const UpdateRecord& record, const fs::path& dir,
    const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& chunk,
    const std::function<void()>& finished) {
  if (record.url.size() < 8 || strncasecmp(record.url.c_str(), "https://", 8) != 0)
    return fail(texts::archive_not_https());
  auto archive = UpdateArchive::create(dir);
  if (!archive) return fail(archive.error());
  // The stated size replaces the general cap when the manifest gives one, so a body longer than
  // promised is cut off during the transfer.
  GetOptions o{record.proxy,       record.timeout, record.headers, true, record.size.value_or(kArchiveCap),
               record.trust_roots, &chunk};
  // Header names ignore case, so a caller's "ACCEPT: ..." also keeps the default from being added.
  const bool has_accept = std::any_of(record.headers.begin(), record.headers.end(),
                                      [](const std::string& h) { return strncasecmp(h.c_str(), "accept:", 7) == 0; });
  if (!has_accept) o.headers.push_back("Accept: application/octet-stream");
  // A download may take long; its limit is that of the whole transfer, not of the check.
  o.timeout = std::max(record.timeout, std::chrono::milliseconds(std::chrono::minutes(10)));
  // Keeps the reason for a failed write, as the sink can only tell http_get to stop.
  std::optional<core::Message> store_error;
  auto r = http_get(record.url, o, [&](std::string_view bytes) {
    auto ok = archive->append(bytes);
    if (!ok) store_error = ok.error();
    return ok.has_value();
  });
  // Tested before the request's own result, because a full disk ends the transfer too and its
  // message is the one that explains why.
  if (store_error) return fail(std::move(*store_error));
  if (!r) {
    if (r.error().kind == GetFailure::TooLarge)
      return fail(record.size ? texts::larger_than_stated(*record.size) : texts::larger_than_cap(kArchiveCap >> 20));
    return fail(r.error().text);
  }
  if (r->status < 200 || r->status > 299) return fail(texts::download_status(r->reason));
  // The cap stops a body that is too long; this also catches one that ended early.
  if (record.size && archive->size() != *record.size) return fail(texts::size_mismatch(archive->size(), *record.size));
  // Reports that the transfer is complete, not that the archive was accepted: the signature is
  // checked after this.
  if (finished) finished();
  // Sealing must come before the check, since bytes() is empty until the file is mapped.
  if (auto ok = archive->seal(); !ok) return fail(ok.error());
  if (auto ok = verify_update_archive(archive->bytes(), record); !ok) return fail(ok.error());
  return std::move(*archive);
}

// ---- install ----

namespace {

// A new directory "<prefix>XXXXXX" in `parent`, removed with its contents unless released.
class TempDir {
 public:
  [[nodiscard]] static Result<TempDir> make(const fs::path& parent, const std::string& prefix) {
    std::string tmpl = (parent / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) return fail(os_error(errno));
    TempDir d;
    d.path_ = tmpl;
    return d;
  }
  TempDir() = default;
  // A moved-from path has no guaranteed value. Clearing it keeps the old object's destructor from
  // deleting the directory that the new one owns.
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir() {
    // With an error code remove_all reports a failure instead of throwing from the destructor; a
    // directory that can't be removed is left behind.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Reads a gzipped tar from memory and writes it to disk under `into`. Errors are kept in `error`
// and leave the loop, so that both library handles are freed at the one exit; entries already
// written remain for the owner of the directory to remove.
[[nodiscard]] Result<> unpack_archive(std::string_view bytes, const fs::path& into) {
  archive* in = archive_read_new();
  archive_read_support_filter_gzip(in);
  archive_read_support_format_tar(in);
  archive* out = archive_write_disk_new();
  // These flags restore times and permissions, and make the library refuse ".." in paths and
  // writing through symbolic links.
  archive_write_disk_set_options(out, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                          ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  std::optional<core::Message> error;
  // The archive library's own words.
  auto library_words = [](archive* a) {
    const char* words = archive_error_string(a);
    return core::Message::verbatim(words ? words : "");
  };
  if (archive_read_open_memory(in, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    error = texts::archive_unreadable(library_words(in));
  } else {
    for (;;) {
      archive_entry* e = nullptr;
      const int rc = archive_read_next_header(in, &e);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK) {
        error = texts::archive_unreadable(library_words(in));
        break;
      }
      const std::string name = archive_entry_pathname(e);
      const auto type = archive_entry_filetype(e);
      // Regular files, directories and symbolic links are accepted; devices, pipes and sockets end
      // the unpacking.
      if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
        error = texts::archive_entry_unsupported(name);
        break;
      }
      // Entries stay inside the tree: relative names without "..", checked before they are
      // placed under the staging directory.
      const fs::path rel(name);
      // The test goes by path component: "a/../b" is refused even though it would stay inside,
      // while "a..b" is an ordinary name.
      if (rel.is_absolute() || std::any_of(rel.begin(), rel.end(), [](const fs::path& p) { return p == ".."; })) {
        error = texts::archive_entry_outside(name);
        break;
      }
      // A hard link carries a second path, its target, which the change of name below would not
      // move under `into`.
      if (archive_entry_hardlink(e)) {
        error = texts::archive_hard_link(name);
        break;
      }
      // Joining an absolute name would discard `into` altogether, which is why the check above has
      // to come first.
      archive_entry_set_pathname(e, (into / name).c_str());
      if (archive_write_header(out, e) != ARCHIVE_OK) {
        error = texts::archive_unpack_failed(library_words(out));
        break;
      }
      const void* buf;
      std::size_t size;
      la_int64_t offset;
      int r;
      while ((r = archive_read_data_block(in, &buf, &size, &offset)) == ARCHIVE_OK)
        if (archive_write_data_block(out, buf, size, offset) != ARCHIVE_OK) break;
      // Only ARCHIVE_EOF means the entry was copied whole. A failed write leaves the loop with r
      // still ARCHIVE_OK, so this one test catches both read and write errors.
      if (r != ARCHIVE_EOF) {
        // The reader's message is used if it has one, otherwise the writer's.
        error = texts::archive_unpack_failed(library_words(archive_error_string(in) ? in : out));
        break;
      }
      if (archive_write_finish_entry(out) != ARCHIVE_OK) {
        error = texts::archive_unpack_failed(library_words(out));
        break;
      }
    }
  }
  archive_read_free(in);
  // Freeing the disk writer also closes it, which applies directory times and permissions that had
  // to wait until their contents were written.
  archive_write_free(out);
  if (error) return fail(std::move(*error));
  return {};
}

}  // namespace

// `executable` is a path relative to the install directory, and install_dir must already exist for
// the exchange at the end. The steps that can fail on a bad archive all work on the staging copy.
[[nodiscard]] Result<> updater_install(const UpdateRecord& record, std::string_view archive,
                                       const fs::path& install_dir, const fs::path& executable) {
  // Checked here as well, so that what gets unpacked doesn't depend on an earlier check by the
  // caller.
  if (auto ok = verify_update_archive(archive, record); !ok) return fail(ok.error());
  // The staging directory sits beside the install directory because a rename can't cross file
  // systems. install_dir must not end in a slash: the parent of "/opt/app/" is "/opt/app" itself.
  auto staging = TempDir::make(install_dir.parent_path(), ".velmoran-update-");
  if (!staging) return fail(texts::prepare_failed(staging.error()));
  // A directory inside the staging one is what gets swapped: mkdtemp creates its directory for the
  // owner alone, while this one is made with mode 0755 less the umask.
  const fs::path tree = staging->path() / "tree";
  if (::mkdir(tree.c_str(), 0755) != 0) return fail(os_error(errno));
  if (auto ok = unpack_archive(archive, tree); !ok) return fail(ok.error());
  struct stat st{};
  // Any one of the three execute bits is enough. stat follows symbolic links, so a link to a
  // regular executable file passes.
  if (::stat((tree / executable).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0)
    return fail(texts::update_lacks_executable());
  // The executable opens its window, its status-menu helper the status item, and its script worker
  // the script engine from the modules beside it: a tree without one would start but never show
  // that (or run no override), so it is refused while the installed tree is still untouched.
  const fs::path modules = (tree / executable).parent_path();
  if (::stat((modules / platform::kDesktopModuleName).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(texts::window_module_missing(platform::kDesktopModuleName));
  if (::stat((modules / platform::kStatusItemModuleName).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(texts::status_menu_module_missing(platform::kStatusItemModuleName));
  if (::stat((modules / platform::kScriptEngineModuleName).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(texts::script_module_missing(platform::kScriptEngineModuleName));
  // A non-zero result is taken as the error number of a failed rename, and the exchange is not
  // attempted.
  if (int err = core::fs::take_fs_fault(core::fs::FsOp::Rename, install_dir))
    return fail(texts::put_in_place_failed(os_error(err)));
  // The exchange swaps both directories in one step, so at no moment is install_dir missing or
  // half replaced. If it fails, the old tree stays where it was and the new one is removed with
  // the staging directory.
  if (::syscall(SYS_renameat2, AT_FDCWD, tree.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) != 0)
    return fail(texts::put_in_place_failed(os_error(errno)));
  // The replaced tree now lies in the staging directory, which goes with it.
  return {};
}

}  // namespace velmoran::app::settings

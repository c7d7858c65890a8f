// The URL parser state machine, the serializer, the component getters and origins.
#include "core/url/url.h"

#include <fmt/core.h>

#include "core/url/internal.h"

namespace velmoran::core::url {

namespace {

using detail::append_percent_encoded;
using detail::ascii_lower;
using detail::is_ascii_alpha;
using detail::is_ascii_alphanumeric;
using detail::is_ascii_digit;

constexpr int kEof = -1;

bool is_single_dot_segment(std::string_view s) { return s == "." || text::ascii_iequals(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) {
  return s == ".." || text::ascii_iequals(s, ".%2e") || text::ascii_iequals(s, "%2e.") ||
         text::ascii_iequals(s, "%2e%2e");
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

}  // namespace

class Parser {
 public:
  static std::expected<Url, UrlError> run(std::string_view raw, const Url* base);

 private:
  static void copy_authority(Url& url, const Url& base) {
    url.username_ = base.username_;
    url.password_ = base.password_;
    url.host_ = base.host_;
    url.port_ = base.port_;
  }

  static void shorten_path(Url& url) {
    if (url.scheme_ == "file" && url.path_.size() == 1 && is_normalized_windows_drive_letter(url.path_[0])) return;
    if (!url.path_.empty()) url.path_.pop_back();
  }
};

std::expected<Url, UrlError> Parser::run(std::string_view raw, const Url* base) {
  // Leading and trailing C0 controls and spaces go, and so does every tab and newline.
  std::size_t begin = 0, end = raw.size();
  while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
  std::string cleaned;
  cleaned.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    char ch = raw[i];
    if (ch != '\t' && ch != '\n' && ch != '\r') cleaned.push_back(ch);
  }
  // The machine works on bytes: every decision looks at ASCII only, and a non-ASCII code point
  // is percent-encoded byte by byte, which is the same as encoding it whole.
  const std::string input = detail::to_well_formed_utf8(cleaned);
  const auto n = static_cast<std::ptrdiff_t>(input.size());

  Url url;
  bool special = false;
  State state = State::scheme_start;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

  std::ptrdiff_t p = 0;
  // Switches state and reads the current byte again there.
  auto reconsume_in = [&](State next) {
    state = next;
    --p;
  };
  auto begin_query = [&] {
    url.query_ = std::string();
    state = State::query;
  };
  auto begin_fragment = [&] {
    url.fragment_ = std::string();
    state = State::fragment;
  };
  auto set_scheme = [&](std::string scheme) {
    url.scheme_ = std::move(scheme);
    special = is_special_scheme(url.scheme_);
  };

  for (;; ++p) {
    const int c = p < n ? static_cast<unsigned char>(input[p]) : kEof;
    auto remaining_starts_with = [&](char ch) { return p + 1 < n && input[p + 1] == ch; };
    auto rest = [&]() { return std::string_view(input).substr(static_cast<std::size_t>(p)); };
    // Read at each use: the relative state changes `special` before it looks at c.
    auto slash_or_special_backslash = [&]() { return c == '/' || (special && c == '\\'); };
    // The base's path and query carry over. A query or fragment follows them as it is; anything
    // else is a path resolved against the base's, once `adjust_path` has trimmed it.
    auto continue_from_base_path = [&](auto&& adjust_path) {
      url.path_ = base->path_;
      url.query_ = base->query_;
      if (c == '?') {
        begin_query();
      } else if (c == '#') {
        begin_fragment();
      } else if (c != kEof) {
        url.query_.reset();
        adjust_path();
        reconsume_in(State::path);
      }
    };

    switch (state) {
      case State::scheme_start:
        if (c != kEof && is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(static_cast<char>(c)));
          state = State::scheme;
        } else {
          reconsume_in(State::no_scheme);
        }
        break;

      case State::scheme:
        if (c != kEof && (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.')) {
          buffer.push_back(ascii_lower(static_cast<char>(c)));
        } else if (c == ':') {
          set_scheme(std::move(buffer));
          buffer.clear();
          if (url.scheme_ == "file") {
            state = State::file;
          } else if (special && base != nullptr && base->scheme_ == url.scheme_) {
            state = State::special_relative_or_authority;
          } else if (special) {
            state = State::special_authority_slashes;
          } else if (remaining_starts_with('/')) {
            state = State::path_or_authority;
            ++p;
          } else {
            url.opaque_path_ = std::string();
            state = State::opaque_path;
          }
        } else {
          // Not a scheme after all: start over as a relative reference.
          buffer.clear();
          state = State::no_scheme;
          p = -1;
        }
        break;

      case State::no_scheme:
        if (base == nullptr || (base->has_opaque_path() && c != '#')) {
          return std::unexpected(UrlError::missing_scheme);
        } else if (base->has_opaque_path() && c == '#') {
          set_scheme(base->scheme_);
          url.opaque_path_ = base->opaque_path_;
          url.query_ = base->query_;
          begin_fragment();
        } else if (base->scheme_ != "file") {
          reconsume_in(State::relative);
        } else {
          reconsume_in(State::file);
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && remaining_starts_with('/')) {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          reconsume_in(State::relative);
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          reconsume_in(State::path);
        }
        break;

      case State::relative:
        set_scheme(base->scheme_);
        if (slash_or_special_backslash()) {
          state = State::relative_slash;
        } else {
          copy_authority(url, *base);
          continue_from_base_path([&] { shorten_path(url); });
        }
        break;

      case State::relative_slash:
        if (special && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          copy_authority(url, *base);
          reconsume_in(State::path);
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && remaining_starts_with('/')) {
          ++p;
        } else {
          --p;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          reconsume_in(State::authority);
        }
        break;

      case State::authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_percent_encoded(password_token_seen ? url.password_ : url.username_, std::string_view(&ch, 1),
                                   EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == kEof || slash_or_special_backslash() || c == '?' || c == '#') {
          if (at_sign_seen && buffer.empty()) return std::unexpected(UrlError::missing_credentials_host);
          // Read the text since the last "@" again, now as host and port.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::unexpected(UrlError::invalid_host);
          auto host = parse_host(buffer, special);
          if (!host) return std::unexpected(host.error());
          url.host_ = std::move(*host);
          buffer.clear();
          state = State::port;
        } else if (c == kEof || slash_or_special_backslash() || c == '?' || c == '#') {
          --p;
          if (special && buffer.empty()) return std::unexpected(UrlError::invalid_host);
          auto host = parse_host(buffer, special);
          if (!host) return std::unexpected(host.error());
          url.host_ = std::move(*host);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::port:
        if (c != kEof && is_ascii_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || slash_or_special_backslash() || c == '?' || c == '#') {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char digit : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(digit - '0');
              if (port > 65535) return std::unexpected(UrlError::invalid_port);
            }
            if (default_port(url.scheme_) == port) {
              url.port_.reset();
            } else {
              url.port_ = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          reconsume_in(State::path_start);
        } else {
          return std::unexpected(UrlError::invalid_port);
        }
        break;

      case State::file:
        set_scheme("file");
        url.host_ = Host{};
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base != nullptr && base->scheme_ == "file") {
          url.host_ = base->host_;
          continue_from_base_path([&] {
            if (!starts_with_windows_drive_letter(rest())) {
              shorten_path(url);
            } else {
              url.path_.clear();
            }
          });
        } else {
          reconsume_in(State::path);
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base != nullptr && base->scheme_ == "file") {
            url.host_ = base->host_;
            if (!starts_with_windows_drive_letter(rest()) && !base->path_.empty() &&
                is_normalized_windows_drive_letter(base->path_[0])) {
              url.path_.push_back(base->path_[0]);
            }
          }
          reconsume_in(State::path);
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // "file://C:/x": the drive letter is the first path segment, not a host.
            state = State::path;
          } else if (buffer.empty()) {
            url.host_ = Host{};
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, true);
            if (!host) return std::unexpected(host.error());
            if (host->text == "localhost") *host = Host{};
            url.host_ = std::move(*host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::path_start:
        if (special) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          begin_query();
        } else if (c == '#') {
          begin_fragment();
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path:
        if (c == kEof || slash_or_special_backslash() || c == '?' || c == '#') {
          if (is_double_dot_segment(buffer)) {
            shorten_path(url);
            if (!slash_or_special_backslash()) url.path_.emplace_back();
          } else if (is_single_dot_segment(buffer)) {
            if (!slash_or_special_backslash()) url.path_.emplace_back();
          } else {
            if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.path_.push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?') {
            begin_query();
          } else if (c == '#') {
            begin_fragment();
          }
        } else {
          char ch = static_cast<char>(c);
          append_percent_encoded(buffer, std::string_view(&ch, 1), EncodeSet::path);
        }
        break;

      case State::opaque_path:
        if (c == '?') {
          begin_query();
        } else if (c == '#') {
          begin_fragment();
        } else if (c == ' ') {
          // A space just before the query or fragment is encoded so that it survives re-parsing
          // (trailing spaces are trimmed from input).
          *url.opaque_path_ += (remaining_starts_with('?') || remaining_starts_with('#')) ? "%20" : " ";
        } else if (c != kEof) {
          char ch = static_cast<char>(c);
          append_percent_encoded(*url.opaque_path_, std::string_view(&ch, 1), EncodeSet::c0_control);
        }
        break;

      case State::query:
        if (c == '#') {
          begin_fragment();
        } else if (c != kEof) {
          char ch = static_cast<char>(c);
          append_percent_encoded(*url.query_, std::string_view(&ch, 1),
                                 special ? EncodeSet::special_query : EncodeSet::query);
        }
        break;

      case State::fragment:
        if (c != kEof) {
          char ch = static_cast<char>(c);
          append_percent_encoded(*url.fragment_, std::string_view(&ch, 1), EncodeSet::fragment);
        }
        break;
    }
    if (p >= n) break;
  }
  return url;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::expected<Url, UrlError> Url::parse(std::string_view input, const Url* base) { return Parser::run(input, base); }

std::expected<Url, UrlError> Url::parse(std::string_view input, std::string_view base) {
  auto base_url = Parser::run(base, nullptr);
  if (!base_url) return std::unexpected(base_url.error());
  return Parser::run(input, &*base_url);
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::string Url::href(bool exclude_fragment) const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (has_credentials()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += "@";
    }
    out += host();
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Keeps "web+demo:/.//not-a-host/" from reading back with "not-a-host" as its host.
    out += "/.";
  }
  out += pathname();
  if (query_) out += "?" + *query_;
  if (!exclude_fragment && fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::protocol() const { return scheme_ + ":"; }

std::string Url::host() const {
  if (!host_) return "";
  if (!port_) return host_->text;
  return fmt::format("{}:{}", host_->text, *port_);
}

std::string Url::hostname() const { return host_ ? host_->text : std::string(); }

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

std::string Url::pathname() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& segment : path_) {
    out += "/";
    out += segment;
  }
  return out;
}

std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : std::string(); }

std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string(); }

Origin Url::origin() const {
  if (scheme_ == "blob") {
    // A blob URL has the origin of the http(s) URL it was made under.
    auto inner = Url::parse(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return Origin{};
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
    return Origin{false, scheme_, host_ ? host_->text : std::string(), port_};
  }
  return Origin{};
}

std::string Origin::serialize() const {
  if (opaque) return "null";
  if (port) return fmt::format("{}://{}:{}", scheme, host, *port);
  return fmt::format("{}://{}", scheme, host);
}

}  // namespace velmoran::core::url

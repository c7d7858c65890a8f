// WHATWG URL parsing, serialization, origins, hosts and form-urlencoded data.
//
// Inputs are UTF-8 text; ill-formed UTF-8 is read as U+FFFD. Every result that can fail is a
// std::expected with a UrlError; nothing here throws.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmoran::core::url {

enum class UrlError {
  missing_scheme,  // relative input without a usable base
  invalid_host,    // empty, forbidden code point, IDNA failure
  invalid_ipv4,
  invalid_ipv6,
  invalid_port,              // not digits, or above 65535
  missing_credentials_host,  // "user@" with nothing after it
};

// English description of an error, for logs and messages.
std::string_view describe(UrlError error);

enum class HostKind { domain, ipv4, ipv6, opaque, empty };

struct Host {
  HostKind kind = HostKind::empty;
  std::string text;                     // serialized form: "example.com", "1.2.3.4", "[::1]", ""
  std::uint32_t ipv4 = 0;               // kind == ipv4
  std::array<std::uint16_t, 8> ipv6{};  // kind == ipv6

  bool operator==(const Host&) const = default;
};

// The host parser. `special` is true for the special schemes (http, https, ws, wss, ftp, file):
// the host is then percent-decoded, mapped through IDNA and checked; otherwise it is an opaque host.
[[nodiscard]] std::expected<Host, UrlError> parse_host(std::string_view input, bool special = true);

// Domain to ASCII: UTS #46 processing with the web's lenient options (no hyphen, STD3 or DNS
// length rules). An ASCII name is only lower-cased.
[[nodiscard]] std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain);
// Domain to Unicode: xn-- labels decoded; never fails (errors leave the label as it was decoded).
std::string domain_to_unicode(std::string_view domain);

struct Origin {
  bool opaque = true;
  std::string scheme;
  std::string host;  // serialized host
  std::optional<std::uint16_t> port;

  // "null" for an opaque origin, else scheme "://" host [":" port].
  std::string serialize() const;
  bool operator==(const Origin&) const = default;
};

class Url {
 public:
  // Parses `input`, relative to `base` when given.
  [[nodiscard]] static std::expected<Url, UrlError> parse(std::string_view input, const Url* base = nullptr);
  // Parses `base` first; a base that does not parse fails the whole parse.
  [[nodiscard]] static std::expected<Url, UrlError> parse(std::string_view input, std::string_view base);

  // The serialization; with exclude_fragment the "#..." part is left out.
  std::string href(bool exclude_fragment = false) const;
  std::string protocol() const;  // scheme and ":"
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  std::string host() const;      // host [":" port]
  std::string hostname() const;  // host only
  std::string port() const;      // "" when absent or default
  std::string pathname() const;
  std::string search() const;  // "" or "?" query
  std::string hash() const;    // "" or "#" fragment

  const std::string& scheme() const { return scheme_; }
  bool is_special() const;
  const std::optional<Host>& host_record() const { return host_; }
  std::optional<std::uint16_t> port_number() const { return port_; }
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }
  bool has_opaque_path() const { return opaque_path_.has_value(); }
  const std::vector<std::string>& path_segments() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  Origin origin() const;

  bool operator==(const Url&) const = default;

 private:
  friend class Parser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;           // when the path is a list of segments
  std::optional<std::string> opaque_path_;  // when the path is opaque ("mailto:x")
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Default port of a special scheme (80 for http, ...), absent for file and other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

enum class EncodeSet {
  c0_control,
  fragment,
  query,
  special_query,
  path,
  userinfo,
  component,
  form_urlencoded,  // application/x-www-form-urlencoded; a space becomes "+"
};

// UTF-8 percent-encodes every byte of `input` that the set names ("%" and two upper-case hex digits).
std::string percent_encode(std::string_view input, EncodeSet set);
// Decodes "%" and two hex digits into a byte; any other "%" stays as it is. Works on bytes.
std::string percent_decode(std::string_view input);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: split at "&", skip empty pieces, split each at its first "=",
// "+" becomes a space, then percent escapes are decoded (ill-formed UTF-8 becomes U+FFFD).
FormPairs parse_form_urlencoded(std::string_view input);
std::string serialize_form_urlencoded(const FormPairs& pairs);

// An ordered list of name-value pairs as a query holds them.
class SearchParams {
 public:
  SearchParams() = default;
  explicit SearchParams(std::string_view query);  // a leading "?" is ignored
  explicit SearchParams(FormPairs pairs) : pairs_(std::move(pairs)) {}

  std::optional<std::string> get(std::string_view name) const;  // the first pair with that name
  std::vector<std::string> get_all(std::string_view name) const;
  bool has(std::string_view name) const;
  void append(std::string name, std::string value);
  const FormPairs& pairs() const { return pairs_; }
  std::string to_string() const { return serialize_form_urlencoded(pairs_); }

 private:
  FormPairs pairs_;
};

}  // namespace velmoran::core::url

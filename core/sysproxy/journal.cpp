/*
 * Turns the saved proxy settings and both recovery journals into compact JSON and back. Record
 * descriptions and codecs, built once on first use, drive the reading; two types also get a
 * hand-made reader for their array form. The writers first check the texts for UTF-8 and return an
 * error before producing any output, then emit the outer object by hand and leave the snapshot map
 * to its codec. For recovery there are two more lenient questions on top of the strict readers:
 * whether a journal may be acted on, and which port it names.
 */
#include "core/sysproxy/journal.h"

#include <functional>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "core/base/quote.h"
#include "core/fs/file_ops.h"
#include "core/json/map_codec.h"
#include "core/json/record.h"
#include "core/text/utf8.h"

namespace velmoran::core::sysproxy {

namespace {

using json::Codec;
using json::Reader;
using json::Status;
using json::Writer;

// Bytes as a JSON array of integers from 0 to 255.
Codec<std::string> byte_array_codec() {
  // Used for the embedded journal, whose bytes need not be UTF-8 and so could not be stored as a
  // JSON string.
  Codec<std::string> c;
  c.read = [](Reader& r, std::string& out) -> Status {
    if (auto s = r.begin_array("a sequence"); !s) return s;
    out.clear();
    for (;;) {
      auto more = r.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      std::uint64_t b = 0;
      // 255 is the upper bound, so 256 is an error and is not cut down to 0.
      if (auto s = r.read_unsigned(b, 255, "u8"); !s) return s;
      out.push_back(static_cast<char>(static_cast<unsigned char>(b)));
    }
    return r.end_array();
  };
  c.write = [](Writer& w, const std::string& bytes) {
    w.begin_array();
    // The cast keeps bytes from 0x80 up positive: 0xFF is written as 255, where a signed char
    // would give -1.
    for (char b : bytes) w.unsigned_integer(static_cast<unsigned char>(b));
    w.end_array();
  };
  return c;
}

// One element of a record given in array form: reads the value into the record.
template <class T>
using ElementReader = std::function<Status(Reader&, T&)>;

template <class T, class V>
ElementReader<T> element(V T::* member, Codec<V> c) {
  // Captures the member pointer and the codec by value, so the reader stays valid after this
  // call's arguments are gone.
  return [member, c](Reader& r, T& t) { return c.read(r, t.*member); };
}

// The array form of a record whose first `needed` elements must be given and whose later ones
// may be left off (they keep their empty value).
template <class T>
Status read_array_form(Reader& r, T& out, const std::string& expecting, const std::vector<ElementReader<T>>& elements,
                       std::size_t needed) {
  if (auto s = r.begin_array(expecting); !s) return s;
  // Clears what the record held before, so that elements left off at the end really have their
  // empty value.
  out = T{};
  std::size_t given = 0;
  for (const auto& read : elements) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    // The array ended early; whether enough was given is decided after it is closed.
    if (!*more) break;
    if (auto s = read(r, out); !s) return s;
    ++given;
  }
  // When all elements were read, the loop stops without asking for another, so a surplus element
  // is rejected here: [{},null,null,{},1] fails on its fifth.
  if (auto s = r.end_array(); !s) return s;
  // The message names the full count, not the needed one: a ServiceSnapshot given as
  // [null,null,null] has 3 of the 4 needed and reports "invalid length 3 ... with 5 elements".
  if (given < needed)
    return std::unexpected(
        json::detail::invalid_length(r, given, fmt::format("{} with {} elements", expecting, elements.size())));
  return {};
}

const json::Record<ProxyEndpoint>& endpoint_record() {
  // A function-local static is built on the first call and lives to the end of the program, so the
  // returned reference stays valid. The other record functions work the same way.
  static const auto r = json::Record<ProxyEndpoint>("ProxyEndpoint")
                            .required("host", &ProxyEndpoint::host)
                            .required("port", &ProxyEndpoint::port);
  return r;
}

const json::Record<WindowsProxyConfig>& windows_record() {
  static const auto r = json::Record<WindowsProxyConfig>("WindowsProxyConfig")
                            .required("flags", &WindowsProxyConfig::flags)
                            .required("server", &WindowsProxyConfig::server)
                            .required("bypass", &WindowsProxyConfig::bypass)
                            .required("pac_url", &WindowsProxyConfig::pac_url);
  return r;
}

Codec<std::optional<ProxyEndpoint>> optional_endpoint_codec() {
  return json::optional_codec(endpoint_record().codec());
}

// The object form comes from the record description; the array form needs its own reader, since
// there the four proxy members must be given (null or a value) while a trailing bypass may be left off.
const json::Record<ServiceSnapshot>& snapshot_record() {
  // The order of these calls is the order of the written members. An absent windows is left out,
  // while the other four are written as null when absent.
  static const auto r =
      json::Record<ServiceSnapshot>("ServiceSnapshot")
          .optional("windows", &ServiceSnapshot::windows, json::WhenNone::Omit, windows_record().codec())
          .optional("web", &ServiceSnapshot::web, json::WhenNone::Null, endpoint_record().codec())
          .optional("secure", &ServiceSnapshot::secure, json::WhenNone::Null, endpoint_record().codec())
          .optional("socks", &ServiceSnapshot::socks, json::WhenNone::Null, endpoint_record().codec())
          .optional("bypass", &ServiceSnapshot::bypass, json::WhenNone::Null);
  return r;
}

Codec<ServiceSnapshot> snapshot_codec() {
  // The order here defines the array form and must match the struct's declaration order. Being
  // static, the table can be used by the captureless reader below after this function has
  // returned.
  static const std::vector<ElementReader<ServiceSnapshot>> elements = {
      element(&ServiceSnapshot::windows, json::optional_codec(windows_record().codec())),
      element(&ServiceSnapshot::web, optional_endpoint_codec()),
      element(&ServiceSnapshot::secure, optional_endpoint_codec()),
      element(&ServiceSnapshot::socks, optional_endpoint_codec()),
      element(&ServiceSnapshot::bypass, json::optional_codec(json::string_codec())),
  };
  Codec<ServiceSnapshot> c;
  c.read = [](Reader& r, ServiceSnapshot& out) -> Status {
    const auto& record = snapshot_record();
    // The first character chooses the form. The 4 covers windows, web, secure and socks, so just
    // the fifth element, bypass, may be missing.
    if (r.peek() == '[') return read_array_form(r, out, record.expecting(), elements, 4);
    return record.read(r, out);
  };
  c.write = [](Writer& w, const ServiceSnapshot& v) { snapshot_record().write(w, v); };
  return c;
}

const Codec<SnapshotMap>& snapshot_map_codec() {
  static const Codec<SnapshotMap> c = json::map_codec<SnapshotMap>(snapshot_codec());
  return c;
}

const Codec<WindowsConfigMap>& windows_map_codec() {
  static const Codec<WindowsConfigMap> c = json::map_codec<WindowsConfigMap>(windows_record().codec());
  return c;
}

const json::Record<Journal>& journal_record() {
  static const auto r = json::Record<Journal>("Journal")
                            .required("port", &Journal::port)
                            .required("snapshot", &Journal::snapshot, snapshot_map_codec());
  return r;
}

// Read through the record description (object form) and its own array reader; written by hand,
// since windows_suspended_from is left out while it is empty.
const json::Record<SuspendedSysProxy>& suspended_record() {
  static const auto r = json::Record<SuspendedSysProxy>("SuspendedSysProxy")
                            .required("snapshot", &SuspendedSysProxy::snapshot, snapshot_map_codec())
                            .optional("journal", &SuspendedSysProxy::journal, json::WhenNone::Null, byte_array_codec())
                            .optional("enabled_port", &SuspendedSysProxy::enabled_port, json::WhenNone::Null)
                            .defaulted("windows_suspended_from", &SuspendedSysProxy::windows_suspended_from,
                                       WindowsConfigMap{}, windows_map_codec());
  return r;
}

Status read_suspended(Reader& r, SuspendedSysProxy& out) {
  // Positions of the array form: snapshot, journal, enabled_port, windows_suspended_from. A null
  // is accepted for the two in the middle, but not for the maps at either end.
  static const std::vector<ElementReader<SuspendedSysProxy>> elements = {
      element(&SuspendedSysProxy::snapshot, snapshot_map_codec()),
      element(&SuspendedSysProxy::journal, json::optional_codec(byte_array_codec())),
      element(&SuspendedSysProxy::enabled_port, json::optional_codec(json::u16_codec())),
      element(&SuspendedSysProxy::windows_suspended_from, windows_map_codec()),
  };
  const auto& record = suspended_record();
  // The first three elements are needed; windows_suspended_from may be left off and is then an
  // empty map.
  if (r.peek() == '[') return read_array_form(r, out, record.expecting(), elements, 3);
  return record.read(r, out);
}

template <class T>
[[nodiscard]] std::expected<T, JsonError> parse_whole(std::string_view text,
                                                      const std::function<Status(Reader&, T&)>& read) {
  Reader r(text);
  T out{};
  if (auto s = read(r, out); !s) return std::unexpected(std::move(s.error()));
  // Refuses anything but white space after the value, so a valid start followed by other text does
  // not count as a document.
  if (auto s = r.finish(); !s) return std::unexpected(std::move(s.error()));
  return out;
}

// The first text of the records that is not UTF-8, described for the serialisation error.
std::optional<std::string> invalid_text(std::string_view what, std::string_view text) {
  if (text::is_valid_utf8(text)) return std::nullopt;
  // debug_quote makes the bad bytes printable, so the message itself can be shown.
  return fmt::format("{} is not valid UTF-8: {}", what, debug_quote(text));
}

std::optional<std::string> invalid_text(const WindowsProxyConfig& w) {
  for (const std::string* s : {&w.server, &w.bypass, &w.pac_url})
    if (auto bad = invalid_text("windows proxy setting", *s)) return bad;
  return std::nullopt;
}

std::optional<std::string> invalid_text(const SnapshotMap& map) {
  // Checks every text that the map codec would write, names included, and stops at the first bad
  // one. A text member added to ServiceSnapshot needs a check here as well.
  for (const auto& [name, snap] : map) {
    if (auto bad = invalid_text("service name", name)) return bad;
    for (const auto* e : {&snap.web, &snap.secure, &snap.socks})
      if (*e)
        if (auto bad = invalid_text("proxy host", (*e)->host)) return bad;
    if (snap.bypass)
      if (auto bad = invalid_text("bypass list", *snap.bypass)) return bad;
    if (snap.windows)
      if (auto bad = invalid_text(*snap.windows)) return bad;
  }
  return std::nullopt;
}

}  // namespace

void write_snapshot_map(json::Writer& w, const SnapshotMap& map) {
  // Writes the key too, so the caller must have an object open. Both journals share this and thus
  // the same snapshot layout.
  w.key("snapshot");
  snapshot_map_codec().write(w, map);
}

[[nodiscard]] std::expected<std::string, std::string> serialize_sysproxy_journal(const Journal& journal) {
  // Checked before the writer exists, so a refusal leaves no partial output. Port 0 is not refused
  // here, although read_recovery_journal will not act on such a journal.
  if (auto bad = invalid_text(journal.snapshot)) return std::unexpected(*bad);
  Writer w(json::Layout::Compact);
  w.begin_object();
  w.key("port");
  w.unsigned_integer(journal.port);
  write_snapshot_map(w, journal.snapshot);
  w.end_object();
  return w.take();
}

[[nodiscard]] std::expected<std::string, std::string> write_tun_proxy_journal(const SuspendedSysProxy& record) {
  auto bad = invalid_text(record.snapshot);
  // The condition on bad ends the loop at the first finding and skips it altogether if the
  // snapshot already had one. record.journal is not checked, since it is written as numbers.
  for (auto it = record.windows_suspended_from.begin(); !bad && it != record.windows_suspended_from.end(); ++it) {
    bad = invalid_text("service name", it->first);
    if (!bad) bad = invalid_text(it->second);
  }
  if (bad) return std::unexpected(fmt::format("serialize TUN proxy journal: {}", *bad));
  Writer w(json::Layout::Compact);
  w.begin_object();
  write_snapshot_map(w, record.snapshot);
  w.key("journal");
  json::optional_codec(byte_array_codec()).write(w, record.journal);
  w.key("enabled_port");
  if (record.enabled_port)
    w.unsigned_integer(*record.enabled_port);
  else
    w.null();
  // Left out when empty; the reader then supplies an empty map, so writing and reading back gives
  // an equal record.
  if (!record.windows_suspended_from.empty()) {
    w.key("windows_suspended_from");
    windows_map_codec().write(w, record.windows_suspended_from);
  }
  w.end_object();
  return w.take();
}

[[nodiscard]] std::expected<SuspendedSysProxy, JsonError> read_tun_proxy_journal(std::string_view bytes) {
  return parse_whole<SuspendedSysProxy>(bytes, read_suspended);
}

[[nodiscard]] std::expected<Journal, JsonError> read_sysproxy_journal(std::string_view bytes) {
  return journal_record().parse(bytes);
}

[[nodiscard]] std::expected<SnapshotMap, JsonError> read_service_snapshot_json(std::string_view text) {
  return parse_whole<SnapshotMap>(text, snapshot_map_codec().read);
}

std::optional<Journal> read_recovery_journal(std::string_view bytes) {
  auto journal = read_sysproxy_journal(bytes);
  // The strict reader accepts port 0 as a valid u16, so it needs its own test here.
  if (!journal || journal->port == 0) return std::nullopt;
  return std::move(*journal);
}

std::uint16_t journal_port(std::string_view bytes) {
  // Walks the top level by hand instead of using the strict reader, so a journal without a
  // snapshot still gives its port: {"port":7890} answers 7890, though read_sysproxy_journal
  // refuses it for the missing field.
  Reader r(bytes);
  if (r.peek() != '{' || !r.begin_object("a map")) return 0;
  std::uint16_t port = 0;
  for (;;) {
    auto key = r.next_key();
    if (!key) return 0;
    if (!*key) break;
    if (!r.expect_colon()) return 0;
    const int c = r.peek();
    // Values of other members are skipped whole, so a "port" nested inside the snapshot is not
    // mistaken for the journal's own. A minus sign also goes on to the number reader, where the
    // sign makes the port 0.
    if (**key != "port" || (c != '-' && (c < '0' || c > '9'))) {
      // A repeated "port" replaces the earlier one even when it is not a number:
      // {"port":1,"port":null} gives 0.
      if (**key == "port") port = 0;
      if (!r.skip_value()) return 0;
      continue;
    }
    auto n = r.read_number("u16");
    if (!n) return 0;
    // The range is tested before the cast: 73426 would otherwise become 73426 - 65536 = 7890, a
    // plausible but wrong port.
    port = n->kind == Reader::Number::Kind::Unsigned && n->u <= 65535 ? static_cast<std::uint16_t>(n->u) : 0;
  }
  // The port counts only if the whole text is well formed, so {"port":7890} followed by other text
  // still answers 0.
  if (!r.end_object() || !r.finish()) return 0;
  return port;
}

[[nodiscard]] std::expected<std::string, IoError> read_journal_file(const std::filesystem::path& path) {
  return fs::read_file_at_most(path, kJournalMaxBytes);
}

}  // namespace velmoran::core::sysproxy

/*
 * Resolves one host name through two paths, the operating system's resolver and the running
 * engine's controller, and reports both as one JSON object with a verdict. diagnose_dns drives it:
 * it takes the check lock, normalizes the inputs, notes the configuration revision and engine
 * process, runs system_path and then engine_path, and reads those facts again so that answers from
 * a changed engine are dropped. Both paths fill a PathProbe, which path_json writes out. The
 * detached lookup thread meets its check only in a shared slot and the in-flight flag.
 */
#include "app/diagnostics/diagnose/dns.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/diagnostics/diagnose/texts.h"
#include "app/engine/processes.h"
#include "app/language/message_language.h"
#include "app/platform/tasks/thread_group.h"
#include "core/notices/redaction.h"
#include "core/text/unicode.h"
#include "core/text/utf8.h"

namespace velmoran::app::diagnose {

namespace {

using nlohmann::ordered_json;
using Duration = platform::Clock::Duration;

std::mutex g_dns_check_mu;                    // one check at a time
std::atomic<bool> g_lookup_in_flight{false};  // one operating-system lookup thread at a time
std::mutex g_lookup_mu;
// Guarded by g_lookup_mu; while it is empty, system_path uses getaddrinfo_lookup.
SystemLookup g_lookup;

// A controller reply of exactly this many bytes is still parsed; one byte more is an error.
constexpr std::size_t kBodyCap = 262144;
constexpr std::size_t kMaxAnswers = 4;
constexpr std::uintmax_t kHostsCap = 1048576;

// A negative span becomes 0, because the cast to unsigned would turn it into a huge number.
std::uint64_t to_ms(Duration d) {
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

bool ipv4(std::string_view s) {
  int parts = 0;
  while (true) {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 0 || n > 3 || (n > 1 && s[0] == '0')) return false;
    // One to three digits reach std::stoi, so it can neither overflow nor throw.
    if (std::stoi(std::string(s.substr(0, n))) > 255) return false;
    ++parts;
    s.remove_prefix(n);
    if (s.empty()) break;
    if (s[0] != '.' || parts == 4) return false;
    s.remove_prefix(1);
  }
  return parts == 4;
}

// Brackets, a zone suffix and a prefix length are refused first, so "[::1]" and "fe80::1%eth0" are
// not addresses here.
bool ipv6(std::string_view s) {
  if (s.find_first_of("[]%/") != std::string_view::npos) return false;
  in6_addr a{};
  return ::inet_pton(AF_INET6, std::string(s).c_str(), &a) == 1;
}

// The defaults describe a path that was not asked: an early return adds just a note and leaves the
// state "unavailable", which diagnose_dns tests when it picks the verdict.
struct PathProbe {
  std::string state = "unavailable";
  std::uint64_t ms = 0;
  // Set only for the codes that engine_path maps to a state of their own; the system path leaves
  // it empty.
  std::optional<std::int64_t> rcode;
  std::vector<std::string> answers;
  std::optional<std::uint32_t> ttl;
  std::optional<std::string> note;
};

// Empty optionals are written as null, so the same keys appear in the same order whatever the
// outcome.
ordered_json path_json(const PathProbe& p) {
  ordered_json j;
  j["state"] = p.state;
  j["ms"] = p.ms;
  j["rcode"] = p.rcode ? ordered_json(*p.rcode) : ordered_json(nullptr);
  j["answers"] = p.answers;
  j["ttl"] = p.ttl ? ordered_json(*p.ttl) : ordered_json(nullptr);
  j["note"] = p.note ? ordered_json(*p.note) : ordered_json(nullptr);
  return j;
}

[[nodiscard]] std::expected<std::vector<std::string>, LookupError> getaddrinfo_lookup(const std::string& name) {
  addrinfo hints{};
  // One socket type keeps getaddrinfo from listing each address once per type. The family stays
  // unspecified, so one call brings IPv4 and IPv6 and system_path picks between them.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), "0", &hints, &list);
  if (rc != 0) {
    // Saved at once, since later library calls may change errno; it has a meaning only when rc is
    // EAI_SYSTEM.
    const int err = errno;
    return std::unexpected(LookupError{lookup_error_kind(rc, err),
                                       rc == EAI_SYSTEM ? std::string(std::strerror(err)) : ::gai_strerror(rc)});
  }
  std::vector<std::string> out;
  for (addrinfo* a = list; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    else if (a->ai_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
    else
      continue;
    out.emplace_back(text);
  }
  ::freeaddrinfo(list);
  return out;
}

// Handover point between the lookup thread and the waiting check. Both hold it by shared_ptr, so
// whichever finishes last frees it. The thread sets outcome and ended together under mu.
struct LookupSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::expected<std::vector<std::string>, LookupError>> outcome;
  bool ended = false;
};

PathProbe system_path(DiagnoseHost& host, const std::string& name, bool aaaa) {
  platform::Clock& clock = host.clock();
  const Duration start = clock.monotonic();
  PathProbe p;
  bool expected = false;
  // Claims the flag in one atomic step. After a timeout it stays set until the stuck resolver
  // returns, so repeated checks cannot pile up parked threads.
  if (!g_lookup_in_flight.compare_exchange_strong(expected, true)) {
    p.note = localized(texts::dns_previous_lookup());
    return p;
  }
  SystemLookup lookup;
  {
    std::lock_guard lock(g_lookup_mu);
    // Copied under the lock, so set_system_lookup can replace the function while this lookup still
    // runs.
    lookup = g_lookup ? g_lookup : SystemLookup(getaddrinfo_lookup);
  }
  auto slot = std::make_shared<LookupSlot>();
  // Its own thread, so that a resolver that never returns costs one parked thread; it may outlive
  // the check. The in-flight flag is cleared once the resolver has returned and before its answer is
  // handed over: a check that follows the answered one at once starts a lookup of its own.
  try {
    // Captures by value only: the thread may still run after system_path has returned, when
    // references to its locals or to the host could dangle.
    std::thread([slot, lookup, name] {
      auto outcome = lookup(name);
      g_lookup_in_flight.store(false);
      {
        std::lock_guard lock(slot->mu);
        slot->outcome = std::move(outcome);
        slot->ended = true;
      }
      slot->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    g_lookup_in_flight.store(false);
    slot->ended = true;
  }
  std::unique_lock lock(slot->mu);
  // The predicate covers spurious wakeups and an answer that came before the wait began. The lock
  // is held again on return, so outcome can be read below even if the thread finishes just after
  // the timeout.
  slot->cv.wait_for(lock, std::chrono::seconds(5), [&] { return slot->ended; });
  p.ms = to_ms(clock.monotonic() - start);
  if (!slot->outcome) {
    p.state = "timeout";
    p.note = localized(texts::dns_system_timeout());
    return p;
  }
  if (!*slot->outcome) {
    const LookupError& e = slot->outcome->error();
    p.state = "error";
    // The general heading stands unless the kind has its own; the kinds exclude each other, so at
    // most one of the tests below replaces it.
    const core::Text<0>* head = &texts::dns_lookup_failed;
    if (e.kind == LookupErrorKind::NotFound) head = &texts::dns_not_found;
    if (e.kind == LookupErrorKind::TimedOut) head = &texts::dns_timed_out;
    if (e.kind == LookupErrorKind::Temporary) head = &texts::dns_temporary;
    p.note = core::notices::redact_message(localized((*head)()) + localized(texts::dns_note_separator()) + e.text);
    return p;
  }
  for (const std::string& a : **slot->outcome) {
    // IPv6 text has a colon and IPv4 text has none, which is enough to tell the families apart.
    const bool v6 = a.find(':') != std::string::npos;
    if (v6 != aaaa || p.answers.size() == kMaxAnswers) continue;
    if (std::find(p.answers.begin(), p.answers.end(), a) == p.answers.end()) p.answers.push_back(a);
  }
  // A name with addresses of the other family only also ends here, as the loop skipped them.
  if (p.answers.empty()) {
    p.state = "no_record";
    p.note = localized(texts::dns_system_empty());
  } else {
    p.state = "ok";
  }
  return p;
}

// Form encoding: a space becomes '+', and a byte outside the kept set becomes '%' and two hex
// digits. "a b/c" gives "a+b%2Fc".
std::string form_urlencode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // With unsigned char, c >> 4 stays within 0 to 15 for bytes from 0x80 up; a signed value could
  // index before kHex.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_')
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Queries the controller and maps its reply to a state. The type must be "A" or "AAAA", as
// normalize_record_type returns it, because it goes into the URL unescaped and anything but "AAAA"
// is filtered as A.
PathProbe engine_path(DiagnoseHost& host, const std::optional<bridge::ControllerEndpoint>& endpoint,
                      const std::string& name, const std::string& type) {
  PathProbe p;
  if (!endpoint) {
    p.note = localized(texts::dns_no_controller());
    return p;
  }
  platform::Clock& clock = host.clock();
  const Duration start = clock.monotonic();
  auto request =
      bridge::controller_request(*endpoint, "GET", "/dns/query?name=" + form_urlencode(name) + "&type=" + type);
  auto answer = bridge::send_controller_request(request);
  auto fail = [&](const char* state, const char* note) {
    p.state = state;
    p.ms = to_ms(clock.monotonic() - start);
    p.note = note;
    return p;
  };
  if (!answer) {
    if (answer.error().kind == bridge::ControllerFailureKind::body)
      return fail("error", "DNS query response read failed");
    std::string lower = answer.error().description;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The description is searched too, so a timeout reported under another failure kind still gets
    // the timeout state.
    if (answer.error().kind == bridge::ControllerFailureKind::timeout || lower.find("timed out") != std::string::npos)
      return fail("timeout", "DNS query timeout: controller round trip exceeded its budget");
    return fail("error", "DNS query failed: controller request failed");
  }
  if (answer->body.size() > kBodyCap) return fail("error", "DNS query response too large");
  // With exceptions turned off, malformed text gives a discarded value instead of a throw.
  nlohmann::json body = nlohmann::json::parse(answer->body, nullptr, false);
  if (body.is_discarded()) return fail("error", "DNS query response is not valid JSON");
  p.ms = to_ms(clock.monotonic() - start);
  auto status = body.is_object() ? body.find("Status") : body.end();
  // Status must be an integer that fits int64_t; a larger unsigned value would turn negative in
  // the conversion below.
  if (!body.is_object() || status == body.end() || !status->is_number_integer() ||
      (status->is_number_unsigned() && status->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
    p.state = "error";
    p.note = localized(texts::dns_unrecognized());
    return p;
  }
  const std::int64_t code = status->get<std::int64_t>();
  // DNS response codes: 0 no error, 2 server failure, 3 no such name, 5 refused. Another code
  // returns early as an error, with its number in the note and rcode left empty.
  switch (code) {
    case 0: p.state = "ok"; break;
    case 2: p.state = "servfail"; break;
    case 3: p.state = "nxdomain"; break;
    case 5: p.state = "refused"; break;
    default:
      p.state = "error";
      p.note = core::notices::redact_message(localized(texts::dns_rcode(std::to_string(code))));
      return p;
  }
  p.rcode = code;
  const int wanted = type == "AAAA" ? 28 : 1;
  auto list = body.find("Answer");
  if (list != body.end() && list->is_array()) {
    for (const auto& e : *list) {
      if (!e.is_object()) continue;
      auto t = e.find("type");
      // Skips records of another type, such as a CNAME that leads to the address; their TTLs do
      // not count either.
      if (t == e.end() || !t->is_number_integer() || t->get<std::int64_t>() != wanted) continue;
      auto data = e.find("data");
      if (data != e.end() && data->is_string()) {
        const std::string text = data->get<std::string>();
        const bool family_ok = wanted == 1 ? ipv4(text) : ipv6(text);
        if (family_ok && p.answers.size() < kMaxAnswers &&
            std::find(p.answers.begin(), p.answers.end(), text) == p.answers.end())
          p.answers.push_back(text);
      }
      auto ttl = e.find("TTL");
      if (ttl != e.end() && ttl->is_number_integer() && ttl->get<std::int64_t>() >= 0) {
        // A value beyond 32 bits is capped, not wrapped. The smallest TTL wins, so records with
        // 300 and 60 give 60, the time for which the whole set stays valid.
        const auto v = static_cast<std::uint32_t>(std::min<std::uint64_t>(ttl->get<std::uint64_t>(), UINT32_MAX));
        p.ttl = p.ttl ? std::min(*p.ttl, v) : v;
      }
    }
  }
  // Only code 0 can become no_record; servfail, nxdomain and refused keep their state even with an
  // empty list.
  if (code == 0 && p.answers.empty()) {
    p.state = "no_record";
    p.note = localized(texts::dns_no_answer(type));
  }
  return p;
}

// A file that is missing, unreadable, over kHostsCap or not valid UTF-8 counts as no override, so
// false does not prove that the name is unlisted.
bool hosts_override(const std::string& name) {
  struct stat st{};
  if (::stat("/etc/hosts", &st) != 0 || static_cast<std::uintmax_t>(st.st_size) > kHostsCap) return false;
  std::ifstream in("/etc/hosts", std::ios::binary);
  if (!in) return false;
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string text = buf.str();
  if (!core::text::is_valid_utf8(text)) return false;
  return hosts_text_lists(text, name);
}

// Each helper returns the byte length of one white-space character at its end of the text, or 0,
// and the loops below cut until they get 0. Whole characters are removed, so no multi-byte
// character is split.
std::string_view trim_unicode(std::string_view s) {
  // ASCII white space and the other White_Space characters used in practice (NBSP, ideographic space).
  auto ws_prefix = [](std::string_view v) -> std::size_t {
    if (v.empty()) return 0;
    const unsigned char c = static_cast<unsigned char>(v[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    if (v.starts_with("\u00a0") || v.starts_with("\u0085")) return 2;
    if (v.starts_with("\u3000") || v.starts_with("\u2028") || v.starts_with("\u2029") || v.starts_with("\u202f") ||
        v.starts_with("\u205f") || v.starts_with("\u1680"))
      return 3;
    // The bytes E2 80 80 to E2 80 8A are U+2000 to U+200A, the typographic spaces; the suffix
    // helper tests the same range.
    if (v.size() >= 3 && static_cast<unsigned char>(v[0]) == 0xe2 && static_cast<unsigned char>(v[1]) == 0x80 &&
        static_cast<unsigned char>(v[2]) >= 0x80 && static_cast<unsigned char>(v[2]) <= 0x8a)
      return 3;
    return 0;
  };
  auto ws_suffix = [](std::string_view v) -> std::size_t {
    if (v.empty()) return 0;
    const unsigned char c = static_cast<unsigned char>(v.back());
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    if (v.ends_with("\u00a0") || v.ends_with("\u0085")) return 2;
    if (v.ends_with("\u3000") || v.ends_with("\u2028") || v.ends_with("\u2029") || v.ends_with("\u202f") ||
        v.ends_with("\u205f") || v.ends_with("\u1680"))
      return 3;
    if (v.size() >= 3 && static_cast<unsigned char>(v[v.size() - 3]) == 0xe2 &&
        static_cast<unsigned char>(v[v.size() - 2]) == 0x80 && c >= 0x80 && c <= 0x8a)
      return 3;
    return 0;
  };
  for (std::size_t n; (n = ws_prefix(s)) > 0;) s.remove_prefix(n);
  for (std::size_t n; (n = ws_suffix(s)) > 0;) s.remove_suffix(n);
  return s;
}

}  // namespace

// The errno argument counts only with EAI_SYSTEM; for other codes it may be left over from an
// earlier call and is ignored.
LookupErrorKind lookup_error_kind(int gai_error, int system_errno) {
  if (gai_error == EAI_SYSTEM) {
    if (system_errno == ENOENT) return LookupErrorKind::NotFound;
    if (system_errno == ETIMEDOUT) return LookupErrorKind::TimedOut;
    return LookupErrorKind::Other;
  }
  if (gai_error == EAI_NONAME || gai_error == EAI_NODATA) return LookupErrorKind::NotFound;
  if (gai_error == EAI_AGAIN) return LookupErrorKind::Temporary;
  return LookupErrorKind::Other;
}

void set_system_lookup(SystemLookup lookup) {
  std::lock_guard lock(g_lookup_mu);
  g_lookup = std::move(lookup);
}

bool is_ip_address(std::string_view text) { return ipv4(text) || ipv6(text); }

bool hosts_text_lists(std::string_view text, std::string_view name) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    // On the last line nl is npos, and substr then takes all that remains, so a missing final line
    // feed does no harm.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    line = line.substr(0, line.find('#'));
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      std::size_t j = i;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    if (fields.empty() || !is_ip_address(fields[0])) continue;
    for (std::size_t k = 1; k < fields.size(); ++k) {
      // Equal lengths keep the index c valid in both strings below.
      if (fields[k].size() != name.size()) continue;
      bool same = true;
      for (std::size_t c = 0; c < name.size() && same; ++c)
        same =
            std::tolower(static_cast<unsigned char>(fields[k][c])) == std::tolower(static_cast<unsigned char>(name[c]));
      if (same) return true;
    }
  }
  return false;
}

// The order of the tests decides which message appears: "::1" is reported as an address because
// that test comes before the one that refuses ':'.
[[nodiscard]] Result<std::string> normalize_dns_domain(std::string_view input) {
  std::string_view trimmed = trim_unicode(input);
  if (trimmed.empty()) return fail(texts::dns_empty());
  std::string name(trimmed);
  // Just one dot goes: "example.com." is accepted, while "example.com.." keeps a dot and fails on
  // an empty label, as does a lone ".".
  if (name.ends_with('.')) name.pop_back();
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (is_ip_address(name)) return fail(texts::dns_ip());
  if (name.size() >= 254) return fail(texts::dns_too_long());
  for (unsigned char c : name)
    if (c >= 0x80) return fail(texts::dns_ascii());
  if (name.find_first_of(" \t#%*/:?@\\") != std::string::npos) return fail(texts::dns_chars());
  std::string_view rest = name;
  while (true) {
    // For the last label dot is npos; the label gets the same tests as the others before the loop
    // ends.
    const auto dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty()) return fail(texts::dns_empty_label());
    if (label.size() > 63) return fail(texts::dns_label_long());
    if (label.front() == '-' || label.back() == '-') return fail(texts::dns_hyphen());
    for (char c : label)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return fail(texts::dns_label_chars());
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return name;
}

[[nodiscard]] Result<std::string> normalize_record_type(std::string_view input) {
  std::string t(trim_unicode(input));
  for (char& c : t)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (t != "A" && t != "AAAA") return fail(texts::dns_type());
  return t;
}

[[nodiscard]] Result<std::string> diagnose_dns(DiagnoseHost& host, std::string_view domain,
                                               std::string_view record_type) {
  // A second caller fails at once instead of queueing. The lock is held until the function
  // returns, through the waits of both paths.
  std::unique_lock check(g_dns_check_mu, std::try_to_lock);
  if (!check.owns_lock()) return fail(texts::dns_busy());
  auto name = normalize_dns_domain(domain);
  if (!name) return name;
  auto type = normalize_record_type(record_type);
  if (!type) return type;
  // Has to be read before the lookups, since the comparison after them needs the earlier value.
  const std::uint64_t revision = host.config_revision();
  if (host.config_changing()) return fail(texts::dns_changing());
  platform::Clock& clock = host.clock();
  const auto since = clock.wall().time_since_epoch();
  const std::uint64_t at_ms =
      since.count() < 0
          ? 0
          : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  const auto ctx = host.dns_context();
  const bool running = host.engine_status().state == engine::CoreStatus::State::Running;
  const auto pid = host.engine_pid();
  std::optional<std::string> version;
  // The controller's secret goes to the endpoint only once its engine is shown to hold the port (as
  // the diagnosis run checks it): an engine that died has left its port to whoever takes it.
  std::optional<bridge::ControllerEndpoint> endpoint;
  if (running) {
    endpoint = host.controller_endpoint();
    // A dropped endpoint leaves the version null and makes engine_path return its no-controller
    // note without sending anything.
    if (endpoint && !engine::endpoint_owner_verified(*endpoint, clock)) endpoint.reset();
    if (endpoint) {
      if (auto v = fetch_core_version(*endpoint)) {
        std::string_view t = *v;
        while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
        while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
        version = core::notices::redact_message(t);
      }
    }
  }
  PathProbe system = system_path(host, *name, *type == "AAAA");
  PathProbe kernel;
  if (running) {
    kernel = engine_path(host, endpoint, *name, *type);
  } else {
    kernel.note = localized(texts::dns_core_stopped());
  }
  if (kernel.note && kernel.state != "no_record") kernel.note = core::notices::redact_message(*kernel.note);
  const bool still_running = host.engine_status().state == engine::CoreStatus::State::Running;
  // A restart during the lookups leaves the engine running at both ends, so the process id is
  // compared as well as the state.
  if (host.config_changing() || host.config_revision() != revision || still_running != running ||
      host.engine_pid() != pid)
    return fail(texts::dns_discarded());
  std::string verdict;
  // The engine's state decides first, and any state but "ok" counts as a failure: nxdomain on both
  // sides gives both_fail, and an engine answer beside a system timeout gives kernel_only.
  if (kernel.state == "unavailable")
    verdict = "kernel_unavailable";
  else if (kernel.state == "ok")
    verdict = system.state == "ok" ? "both_ok" : "kernel_only";
  else
    verdict = system.state == "ok" ? "system_only" : "both_fail";
  ordered_json j;
  j["profile_id"] = ctx.active_profile ? ordered_json(*ctx.active_profile) : ordered_json(nullptr);
  j["config_revision"] = revision;
  j["domain"] = *name;
  j["record_type"] = *type;
  j["at_ms"] = at_ms;
  j["engine"] = ctx.singbox ? "sing-box" : "mihomo";
  j["core_running"] = running;
  j["core_pid"] = pid ? ordered_json(*pid) : ordered_json(nullptr);
  j["core_version"] = version ? ordered_json(*version) : ordered_json(nullptr);
  j["dns_mode"] = ctx.custom_dns ? "custom" : "inherit";
  j["system"] = path_json(system);
  j["kernel"] = path_json(kernel);
  j["verdict"] = verdict;
  j["hosts_override"] = hosts_override(*name);
  j["unknown_fields"] = {"upstream", "cache", "kernel_time"};
  // The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw.
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace velmoran::app::diagnose

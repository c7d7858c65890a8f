/*
 * Converts notices to and from JSON and answers a few questions about their state. One record
 * built on first use describes the keys, and the readers, the writers and the codec all go through
 * it. Actions and progress are exceptions on the way out: their codecs keep the library's reading
 * but hand writing to the functions here, so a notice written whole and these parts written alone
 * look the same. The name tables are indexed by enumerator value and also feed the enum codecs.
 */
#include "core/notices/notice.h"

#include <cmath>

namespace velmoran::core::notices {

namespace {

// Both tables follow the numeric order of their enums, since json_name and the codec loops below
// look names up by value. A new enumerator needs its name at the matching position.
constexpr std::string_view kKindNames[] = {"success", "info", "warning", "error", "progress"};
constexpr std::string_view kActionNames[] = {"settings", "diagnostics",   "logs",          "profiles",
                                             "nodes",    "continueSetup", "retryDownload", "retrySystemProxy"};

// Starts from the ordinary list codec and replaces its write half alone. Reading still goes
// through the codec of NoticeAction.
json::Codec<std::vector<NoticeAction>> actions_codec() {
  auto c = json::list_codec(json::codec<NoticeAction>());
  c.write = [](json::Writer& w, const std::vector<NoticeAction>& a) { write_notice_actions(a, w); };
  return c;
}

// Reading takes a number or null as usual. The write half is replaced so that a value which is not
// finite becomes null.
json::Codec<std::optional<double>> progress_codec() {
  auto c = json::optional_codec(json::f64_codec());
  c.write = [](json::Writer& w, const std::optional<double>& p) { write_notice_progress(p, w); };
  return c;
}

}  // namespace

// Neither lookup checks its index, so the value must be a declared enumerator.
std::string_view json_name(NoticeKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }
std::string_view json_name(NoticeAction action) { return kActionNames[static_cast<std::size_t>(action)]; }

// The times cover the first three kinds in table order: success 3000, info 5000, warning 8000.
// Error has index 3 and progress index 4, both past the end of the table, so they get no default
// duration. Reordering the kinds would shift these times.
std::optional<std::uint16_t> default_duration(NoticeKind kind) {
  static constexpr std::uint16_t kTimes[] = {3000, 5000, 8000};
  const auto i = static_cast<std::size_t>(kind);
  if (i < std::size(kTimes)) return kTimes[i];
  return std::nullopt;
}

// A warning or an error stays open until resolved_at is set. Having been read or dismissed does
// not close it.
bool is_open_problem(const Notice& n) {
  return (n.kind == NoticeKind::Warning || n.kind == NoticeKind::Error) && !n.resolved_at;
}

// Success and info count as completed from the start, a warning or an error once it is resolved,
// and a progress notice not at all while it keeps that kind, even if resolved_at is set.
bool is_completed(const Notice& n) { return n.kind != NoticeKind::Progress && !is_open_problem(n); }

// kind is the one key without which a notice does not read; {"kind":"info"} gives empty texts,
// zero times and count, and no actions. The keys are in camel case although the members are not.
// progress is declared with a default instead of as optional because it brings its own codec,
// which already writes null for none.
const json::Record<Notice>& notice_record() {
  using json::WhenNone;
  static const auto r = json::Record<Notice>("Notice")
                            .defaulted("id", &Notice::id, std::string())
                            .required("kind", &Notice::kind)
                            .defaulted("code", &Notice::code, std::string())
                            .defaulted("title", &Notice::title, std::string())
                            .defaulted("titleKey", &Notice::title_key, std::string())
                            .defaulted("description", &Notice::description, std::string())
                            .defaulted("details", &Notice::details, std::string())
                            .defaulted("source", &Notice::source, std::string())
                            .defaulted("operationId", &Notice::operation_id, std::string())
                            .defaulted("dedupeKey", &Notice::dedupe_key, std::string())
                            .optional("duration", &Notice::duration, WhenNone::Null)
                            .defaulted("actions", &Notice::actions, {}, actions_codec())
                            .defaulted("progress", &Notice::progress, std::nullopt, progress_codec())
                            .defaulted("createdAt", &Notice::created_at, 0)
                            .defaulted("updatedAt", &Notice::updated_at, 0)
                            .optional("readAt", &Notice::read_at, WhenNone::Null)
                            .optional("resolvedAt", &Notice::resolved_at, WhenNone::Null)
                            .defaulted("count", &Notice::count, 0)
                            .defaulted("dismissed", &Notice::dismissed, false)
                            .extra_elements(json::ExtraElements::FewerElements);
  return r;
}

void write_notice(const Notice& notice, json::Writer& w) { notice_record().write(w, notice); }

// Writes a bare array of names, or [] for no actions. The caller must have placed any key before
// it.
void write_notice_actions(const std::vector<NoticeAction>& actions, json::Writer& w) {
  w.begin_array();
  for (NoticeAction a : actions) w.string(json_name(a));
  w.end_array();
}

// JSON has no form for NaN or infinity, so these are written as null, just like a missing value,
// and read back as none. For example, 0.5 stays a number.
void write_notice_progress(const std::optional<double>& progress, json::Writer& w) {
  if (progress && std::isfinite(*progress))
    w.floating(*progress);
  else
    w.null();
}

std::string notice_to_json(const Notice& notice) { return notice_record().to_text(notice, json::Layout::Compact); }

// The record fills an existing object, so a new one is made for each call. On failure the partly
// filled notice is dropped and the error moved out to the caller.
json::JsonResult<Notice> read_notice(json::Reader& r) {
  Notice n;  // the in-memory fields start cleared and the reader never touches them
  if (auto s = notice_record().read(r, n); !s) return std::unexpected(std::move(s.error()));
  return n;
}

// Unlike read_notice, this takes the complete text itself and needs no reader from the caller.
json::JsonResult<Notice> parse_notice(std::string_view text) { return notice_record().parse(text); }

}  // namespace velmoran::core::notices

namespace velmoran::core::json {
using notices::NoticeAction;
using notices::NoticeKind;

// Collects the pairs by counting from 0 up to and including Progress, which must therefore remain
// the last kind. One added after it would be missing from the codec even if it had a name in the
// table.
Codec<NoticeKind> CodecTraits<NoticeKind>::make() {
  std::vector<std::pair<NoticeKind, std::string_view>> values;
  for (std::uint8_t i = 0; i <= static_cast<std::uint8_t>(NoticeKind::Progress); ++i) {
    const auto k = static_cast<NoticeKind>(i);
    values.emplace_back(k, notices::json_name(k));
  }
  return enum_codec<NoticeKind>(std::move(values), EnumForm::ExpectValue);
}

// The same scheme with RetrySystemProxy as the last value, giving eight pairs for the eight names.
// A new action goes before it, or the loop bound has to move.
Codec<NoticeAction> CodecTraits<NoticeAction>::make() {
  std::vector<std::pair<NoticeAction, std::string_view>> values;
  for (std::uint8_t i = 0; i <= static_cast<std::uint8_t>(NoticeAction::RetrySystemProxy); ++i) {
    const auto a = static_cast<NoticeAction>(i);
    values.emplace_back(a, notices::json_name(a));
  }
  return enum_codec<NoticeAction>(std::move(values), EnumForm::ExpectValue);
}

Codec<notices::Notice> CodecTraits<notices::Notice>::make() { return notices::notice_record().codec(); }
}  // namespace velmoran::core::json

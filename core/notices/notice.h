#pragma once
// The notice record: one user-facing message (an operation's result, a hint, a warning about the
// system's state, or a running operation with its progress), its two enumerations and its JSON
// form. The same JSON form travels in snapshots to the web UI, comes back from the UI when it
// publishes a notice of its own, and is the content of the core guard's result file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.h"

namespace velmoran::core::notices {

// The stored value is used for nothing but storage; sorting has its own ranks (notice_store.h).
enum class NoticeKind : std::uint8_t { Success = 0, Info = 1, Warning = 2, Error = 3, Progress = 4 };

// A button that a notice offers.
enum class NoticeAction : std::uint8_t {
  Settings = 0,
  Diagnostics = 1,
  Logs = 2,
  Profiles = 3,
  Nodes = 4,
  ContinueSetup = 5,
  RetryDownload = 6,
  RetrySystemProxy = 7,
};

std::string_view json_name(NoticeKind kind);
std::string_view json_name(NoticeAction action);

// The toast's display time when a notice brings none: success 3000 ms, info 5000 ms,
// warning 8000 ms; errors and progress notices stay until dismissed (none).
std::optional<std::uint16_t> default_duration(NoticeKind kind);

// Every text field is plain text; an empty string means not set.
struct Notice {
  std::string id;  // UUID v4 given by the store when empty; at most 160 characters
  NoticeKind kind = NoticeKind::Info;
  std::string code;                       // dotted text key, "core.crashed"
  std::string title;                      // in the user's language; redacted
  std::string title_key;                  // UI text key used instead of the title; at most 160 characters
  std::string description;                // redacted
  std::string details;                    // technical details; redacted
  std::string source;                     // who published it, "tray-proxy", "ui"
  std::string operation_id;               // notices of one operation replace each other; at most 160 characters
  std::string dedupe_key;                 // a new notice with the same key replaces the earlier one
  std::optional<std::uint64_t> duration;  // ms; none or 0: the toast stays until dismissed
  std::vector<NoticeAction> actions;
  std::optional<double> progress;  // percent 0..100
  std::uint64_t created_at = 0;    // Unix ms of the first publication
  std::uint64_t updated_at = 0;    // Unix ms of the last publication
  std::optional<std::uint64_t> read_at;
  std::optional<std::uint64_t> resolved_at;
  std::uint32_t count = 0;  // times the same notice was published
  bool dismissed = false;   // no longer a toast; stays in the history

  // Held only in memory: never written, ignored on input.
  std::optional<std::uint64_t> remaining;  // display time left, counted down while shown
  std::uint64_t revision_stamp = 0;        // store revision at which this content was published
  bool paused = false;                     // the toast's countdown is held
  bool retrying = false;                   // a status-menu action retries this operation

  bool operator==(const Notice&) const = default;
};

// A warning or error whose problem has not gone away.
bool is_open_problem(const Notice& n);
// Neither a progress notice nor an open problem.
bool is_completed(const Notice& n);

// The record's field table: keys in the order every notice is written.
const json::Record<Notice>& notice_record();

// Writes one notice as a JSON object with all 19 keys.
void write_notice(const Notice& notice, json::Writer& w);
// The two field writers that need more than a plain value.
void write_notice_actions(const std::vector<NoticeAction>& actions, json::Writer& w);
void write_notice_progress(const std::optional<double>& progress, json::Writer& w);
// The compact JSON text of one notice.
std::string notice_to_json(const Notice& notice);

// Reads one notice (object or array form) at the reader's position; in-memory fields cleared.
json::JsonResult<Notice> read_notice(json::Reader& r);
// One whole text holding a notice and nothing but white space around it.
json::JsonResult<Notice> parse_notice(std::string_view text);

}  // namespace velmoran::core::notices

namespace velmoran::core::json {
template <>
struct CodecTraits<notices::NoticeKind> {
  static Codec<notices::NoticeKind> make();
};
template <>
struct CodecTraits<notices::NoticeAction> {
  static Codec<notices::NoticeAction> make();
};
template <>
struct CodecTraits<notices::Notice> {
  static Codec<notices::Notice> make();
};
}  // namespace velmoran::core::json

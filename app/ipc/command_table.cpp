/*
 * Turns a page's command call into a handler call and a JSON answer. The table is filled from
 * command families first; `dispatch` then looks up the row, refuses calls from the wrong page or
 * window, and by the row's kind runs the call at once, queues it behind earlier ordered calls, or
 * posts it to a pool. `run` checks the payload against the row's argument list, hands the typed
 * values to the handler and sends its result, or an argument error, through the call's reply. Rows
 * and handlers are read without a lock, so they must be complete before the first dispatch; the
 * mutex covers just the ordered queue and its running flag.
 */
#include "app/ipc/command_table.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "app/ipc/texts.h"
#include "app/language/message_language.h"
#include "app/platform/tasks/task_pool.h"
#include "app/platform/tasks/user_action.h"
#include "core/json/reader.h"

namespace velmoran::app::ipc {

namespace {

using core::json::Reader;

// The payload's members by key, as their source texts, read by the strict reader (nesting limit,
// UTF-8); none when the payload is not one JSON object. A key given twice keeps its last value.
std::optional<std::map<std::string, std::string_view, std::less<>>> payload_members(std::string_view payload) {
  // The map's values are views into the payload, which must outlive the map. A syntax error
  // anywhere, even after good members, discards them all, so `resolve_args` then reports a
  // required argument as missing.
  Reader r(payload);
  if (r.peek() != '{' || !r.begin_object("a map")) return std::nullopt;
  std::map<std::string, std::string_view, std::less<>> out;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::nullopt;
    if (!*key) break;
    if (!r.expect_colon()) return std::nullopt;
    auto raw = r.read_raw();
    if (!raw) return std::nullopt;
    out.insert_or_assign(std::move(**key), *raw);
  }
  if (!r.end_object() || !r.finish()) return std::nullopt;
  return out;
}

bool starts_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }

// How a JSON value is named in argument errors.
std::string describe_value(std::string_view raw) {
  // The first character settles literals and containers; strings and numbers are read in full
  // because their value appears in the description.
  Reader r(raw);
  switch (r.peek()) {
    case 'n': return "null";
    case 't': return "boolean `true`";
    case 'f': return "boolean `false`";
    case '[': return "sequence";
    case '{': return "map";
    case '"': {
      std::string s;
      if (!r.read_string(s)) return "value";
      return core::json::describe_string(s);
    }
    default: {
      auto n = r.read_number("a number");
      if (!n) return "value";
      switch (n->kind) {
        case Reader::Number::Kind::Unsigned: return core::json::describe_unsigned(n->u);
        case Reader::Number::Kind::Signed: return core::json::describe_signed(n->i);
        case Reader::Number::Kind::Float: return core::json::describe_float(n->f);
      }
      return "value";
    }
  }
}

const char* expected_name(ArgType t) {
  switch (t) {
    case ArgType::String: return "a string";
    case ArgType::Boolean: return "a boolean";
    case ArgType::U16: return "u16";
    case ArgType::U32: return "u32";
    case ArgType::U64: return "u64";
    case ArgType::Number: return "f64";
    case ArgType::Array: return "a sequence";
    case ArgType::StringArray: return "a sequence";
    case ArgType::Object: return "a map";
    case ArgType::Json: return "a value";
  }
  return "a value";
}

std::uint64_t max_of(ArgType t) { return t == ArgType::U16 ? 0xFFFFULL : t == ArgType::U32 ? 0xFFFFFFFFULL : ~0ULL; }

// The value of one argument from its source text, or the reason it cannot be read.
[[nodiscard]] Result<CommandArgs::Value> read_value(std::string_view raw, ArgType t) {
  // `wrong` reports a value of another type, `invalid` one of the right sort but outside the
  // range: for a U16, "5" in quotes is wrong and 70000 is invalid.
  auto wrong = [&] { return fail(texts::invalid_type(describe_value(raw), expected_name(t))); };
  auto invalid = [&] { return fail(texts::invalid_value(describe_value(raw), expected_name(t))); };
  Reader r(raw);
  const int first = r.peek();
  switch (t) {
    case ArgType::String: {
      std::string s;
      if (first != '"' || !r.read_string(s)) return wrong();
      return s;
    }
    case ArgType::Boolean: {
      bool b = false;
      if ((first != 't' && first != 'f') || !r.read_bool(b)) return wrong();
      return b;
    }
    case ArgType::U16:
    case ArgType::U32:
    case ArgType::U64: {
      if (!starts_number(first)) return wrong();
      auto n = r.read_number(expected_name(t));
      if (!n) return wrong();
      if (n->kind == Reader::Number::Kind::Unsigned) {
        if (n->u > max_of(t)) return invalid();
        return n->u;
      }
      if (n->kind == Reader::Number::Kind::Signed) return invalid();
      // For a U16, 80.0 gives 80. The extra strict bound matters for U64: its maximum rounds up to
      // 2^64 as a double, so `<=` alone would let 2^64 through, and casting that to a 64-bit
      // integer is undefined.
      const double d = n->f;
      // A whole number written with a fraction part is still a whole number.
      if (std::isfinite(d) && d == std::floor(d) && d >= 0 && d <= static_cast<double>(max_of(t)) &&
          d < 18446744073709551616.0)
        return static_cast<std::uint64_t>(d);
      // Whole but outside the range, such as 70000.0 for a U16, is an invalid value; 1.5 falls
      // through and is a wrong type.
      if (std::isfinite(d) && d == std::floor(d)) return invalid();
      return wrong();
    }
    case ArgType::Number: {
      if (!starts_number(first)) return wrong();
      auto n = r.read_number(expected_name(t));
      if (!n) return wrong();
      switch (n->kind) {
        // Integers above 2^53 may lose their low digits here, as a double cannot hold them all.
        case Reader::Number::Kind::Unsigned: return static_cast<double>(n->u);
        case Reader::Number::Kind::Signed: return static_cast<double>(n->i);
        case Reader::Number::Kind::Float: return n->f;
      }
      return wrong();
    }
    case ArgType::Array:
    case ArgType::Object:
      // Just the opening character is checked; the contents stay source text for the handler to
      // parse.
      if (first != (t == ArgType::Array ? '[' : '{')) return wrong();
      return std::vector<std::string>{std::string(raw)};
    case ArgType::Json: return std::vector<std::string>{std::string(raw)};
    case ArgType::StringArray: {
      if (first != '[' || !r.begin_array("a sequence")) return wrong();
      std::vector<std::string> out;
      for (;;) {
        auto more = r.next_element();
        if (!more) return wrong();
        if (!*more) break;
        auto element = r.read_raw();
        if (!element) return wrong();
        // Each element gets its own reader so that the error describes the element and not the
        // array: ["a", 5] fails on the 5. An empty array gives an empty list, which differs from
        // an absent argument.
        Reader e(*element);
        std::string s;
        if (e.peek() != '"' || !e.read_string(s))
          return fail(texts::invalid_type(describe_value(*element), expected_name(ArgType::String)));
        out.push_back(std::move(s));
      }
      return out;
    }
  }
  return wrong();
}

// Arguments are resolved in the row's order and the first failure ends the call. Payload keys the
// row does not list are ignored. A call without a JSON payload fails on the first listed argument,
// even an optional one, but passes when the row lists none.
[[nodiscard]] Result<CommandArgs> resolve_args(const CommandRow& row, const platform::IpcCall& call) {
  CommandArgs out;
  std::optional<std::map<std::string, std::string_view, std::less<>>> members;
  if (call.json_payload) members = payload_members(*call.json_payload);
  for (const auto& spec : row.args) {
    if (!call.json_payload) return fail(invalid_args(spec.key, row.name, texts::bytes_payload(row.name, spec.key)));
    std::optional<std::string_view> raw;
    if (members) {
      if (auto it = members->find(spec.key); it != members->end()) raw = it->second;
    }
    // An explicit null counts as absent for an optional argument. For a required one it goes on to
    // `read_value`, which refuses it except for the Json type, where null is a value like another.
    if (!raw || (!spec.required && Reader(*raw).peek() == 'n')) {
      if (spec.required) return fail(invalid_args(spec.key, row.name, texts::missing_key(row.name, spec.key)));
      continue;
    }
    auto value = read_value(*raw, spec.type);
    if (!value) return fail(invalid_args(spec.key, row.name, std::move(value.error())));
    // Array and object arguments keep their JSON text, which the reader above wrapped in a list.
    if (spec.type == ArgType::Array || spec.type == ArgType::Object || spec.type == ArgType::Json)
      out.set(std::string(spec.key) + "\x1fjson", std::get<std::vector<std::string>>(*value).front());
    else
      out.set(spec.key, std::move(*value));
  }
  return out;
}

}  // namespace

// ---- CommandArgs ----

template <class T>
std::optional<T> CommandArgs::get(const std::string& key) const {
  // A missing key and a value of another type both give none, and nothing is converted: a U16, U32
  // or U64 argument is found by `integer`, a Number argument by `number` alone.
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  if (auto* v = std::get_if<T>(&it->second)) return *v;
  return std::nullopt;
}

std::optional<std::string> CommandArgs::string(const std::string& key) const { return get<std::string>(key); }
std::optional<bool> CommandArgs::boolean(const std::string& key) const { return get<bool>(key); }
std::optional<std::uint64_t> CommandArgs::integer(const std::string& key) const { return get<std::uint64_t>(key); }
std::optional<double> CommandArgs::number(const std::string& key) const { return get<double>(key); }
std::optional<std::vector<std::string>> CommandArgs::strings(const std::string& key) const {
  return get<std::vector<std::string>>(key);
}
// Array, Object and Json arguments are stored under the key with this suffix, so `string` or
// `strings` with the plain key finds none for them. The suffix must match the one in
// `resolve_args`.
std::optional<std::string> CommandArgs::json(const std::string& key) const { return string(key + "\x1fjson"); }

// The text is passed on unchecked, so it must already be JSON; a plain string has to be quoted by
// the caller.
[[nodiscard]] CommandResult reply_json(std::string text) { return text; }
[[nodiscard]] CommandResult reply_null() { return std::string("null"); }
// Errors travel as a JSON string, quotes and escapes included, so the page can parse either
// outcome. `dump` throws on text that is not valid UTF-8.
[[nodiscard]] CommandResult reply_error(const std::string& text) {
  return std::unexpected(nlohmann::json(text).dump());
}
[[nodiscard]] CommandResult reply_error(const core::Message& message) { return reply_error(localized(message)); }

core::Message invalid_args(std::string_view key, std::string_view command, core::Message reason) {
  return texts::invalid_args(key, command, std::move(reason));
}
core::Message invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return texts::invalid_args(key, command, reason);
}

core::Message not_registered(std::string_view parameter, std::string_view command) {
  return texts::not_registered(parameter, command);
}

Result<std::string> CommandContext::window() const {
  if (window_label) return *window_label;
  return fail(texts::not_a_window());
}

// ---- CommandTable ----

bool command_allowed_from(const std::string& label, std::string_view command) {
  // A call without a window label does not get this far, as `dispatch` skips the check. For the
  // notifications window the prefix decides, so a new command named `notification_...` is open to
  // it at once.
  if (label != "notifications") return true;
  // The notifications window shows notices; it has no business with anything else.
  return command.starts_with("notification_") || command == "get_ui_settings" || command == "diag_log";
}

CommandTable::CommandTable(std::vector<CommandFamily> families) {
  // On a duplicate name the first row stays but the last handler wins. A family's rows go in
  // before its handlers because `bind` refuses a name without a row; a handler whose row comes in
  // a later family is therefore not bound.
  for (auto& family : families) {
    for (auto& row : family.rows)
      if (!find(row.name)) rows_.push_back(std::move(row));
    for (auto& [name, handler] : family.handlers) bind(name, std::move(handler));
  }
}

// The pointer goes into `rows_` and is kept by queued and posted calls, so adding rows while calls
// are pending could leave it dangling.
const CommandRow* CommandTable::find(std::string_view name) const {
  for (const auto& row : rows_)
    if (name == row.name) return &row;
  return nullptr;
}

bool CommandTable::bind(const std::string& name, CommandHandler handler) {
  if (!find(name)) return false;
  handlers_[name] = std::make_shared<CommandHandler>(std::move(handler));
  return true;
}

// `dispatch` still accepts these commands; `run` answers them with the not-available error.
std::vector<std::string> CommandTable::unbound() const {
  std::vector<std::string> out;
  for (const auto& row : rows_)
    if (!handlers_.count(row.name)) out.push_back(row.name);
  return out;
}

void CommandTable::run(const CommandRow& row, platform::IpcCall& call) {
  auto answer = [&](CommandResult r) {
    if (call.reply) call.reply(platform::IpcReply{r.has_value(), r.has_value() ? *r : r.error()});
  };
  // Arguments come before the handler lookup, so a bad argument to an unbound command is reported
  // as an argument error.
  auto args = resolve_args(row, call);
  if (!args) return answer(reply_error(args.error()));
  auto it = handlers_.find(row.name);
  if (it == handlers_.end()) return answer(reply_error(texts::not_available(row.name)));
  CommandContext ctx{row.name, call.window_label, std::move(*args)};
  // A page's command is the user's own: what it does may ask for administrator rights.
  const platform::UserActionScope user;
  answer((*it->second)(ctx));
}

// False means the name is unknown and nothing was answered. True means the call was taken, which
// includes refusals; for kinds other than Sync the reply may come after this returns.
bool CommandTable::dispatch(platform::IpcCall& call) {
  const CommandRow* row = find(call.command);
  if (!row) return false;
  auto refuse = [&call](const core::Message& why) {
    if (call.reply) call.reply({false, reply_error(why).error()});
    return true;
  };
  if (!call.from_packaged_page) return refuse(texts::not_packaged_page());
  if (call.window_label && !command_allowed_from(*call.window_label, call.command))
    return refuse(texts::not_allowed_from_window(call.command, *call.window_label));
  if (row->kind == CommandKind::Sync) {
    run(*row, call);
    return true;
  }
  // From here the caller's `call` is moved from, so every refusal has to happen above. The shared
  // pointer also gives the queued call an identity, which the failure path below uses to find it.
  auto moved = std::make_shared<platform::IpcCall>(std::move(call));
  if (row->kind == CommandKind::InOrder) {
    {
      // Queuing and testing the flag under one lock keeps at most one draining task alive, which
      // is what preserves the order.
      std::lock_guard lock(in_order_mu_);
      in_order_.emplace_back(row, moved);
      if (in_order_running_) return true;  // the running task takes it after the earlier ones
      in_order_running_ = true;
    }
    try {
      platform::blocking_pool().post([this] { run_in_order(); });
    } catch (...) {
      // No worker at all: this call is not run, as a call of another kind is not; calls queued
      // meanwhile wait for the next call's task.
      std::lock_guard lock(in_order_mu_);
      std::erase_if(in_order_, [&moved](const auto& queued) { return queued.second == moved; });
      in_order_running_ = false;
      throw;
    }
    return true;
  }
  // Calls posted here have no order among themselves. The tasks hold `this`, so the table must
  // outlive them.
  auto& pool = row->kind == CommandKind::Blocking ? platform::blocking_pool() : platform::async_pool();
  pool.post([this, row, moved] { run(*row, *moved); });
  return true;
}

void CommandTable::run_in_order() {
  for (;;) {
    std::pair<const CommandRow*, std::shared_ptr<platform::IpcCall>> next;
    {
      // The flag is cleared under the same lock that saw the queue empty. Were the two apart, a
      // call queued in between would see a running task, post none and be left waiting.
      std::lock_guard lock(in_order_mu_);
      if (in_order_.empty()) {
        in_order_running_ = false;
        return;
      }
      next = std::move(in_order_.front());
      in_order_.pop_front();
    }
    // Run outside the lock, so `dispatch` can queue more calls while a handler works. If B arrives
    // during A, B is appended and this loop takes it once A returns.
    run(*next.first, *next.second);
  }
}

}  // namespace velmoran::app::ipc

#pragma once
// The one door from the web UI to the native side: a table of named commands with typed arguments,
// made of the command families of the subsystems that own them. Synchronous commands answer on the
// delivering thread; asynchronous ones run as detached tasks on the async pool, blocking ones on
// the blocking pool (those of the in-order kind one after another, in arrival order). A row whose
// owner has not bound a handler answers that the command is not available yet. The table knows no
// subsystem: a family's handlers carry what they work on, through the slots below.
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/language/result.h"
#include "app/platform/shell/shell.h"
#include "core/base/message.h"

namespace velmoran::app::ipc {

// Json: any JSON value, kept as its source text for the owner's reader.
enum class ArgType { String, Boolean, U16, U32, U64, Number, Array, StringArray, Object, Json };
// Sync: answered on the delivering thread. Async: a task of the async pool. Blocking: a task of the
// blocking pool, for bodies that wait on the network or a child process for seconds. InOrder: a task
// of the blocking pool too (a store commit flushes to the device), but the calls of every InOrder row
// run one at a time in the order they arrived, so that a later choice of the user (a theme picked
// right after another) is never overtaken by an earlier one.
enum class CommandKind { Sync, Async, Blocking, InOrder };

struct ArgSpec {
  const char* key;
  ArgType type;
  bool required = true;
};

struct CommandRow {
  const char* name;
  CommandKind kind;
  std::vector<ArgSpec> args;
  bool calling_window = false;  // the command acts on the calling window
};

// The resolved arguments of one call.
class CommandArgs {
 public:
  using Value = std::variant<std::string, bool, std::uint64_t, double, std::vector<std::string>>;
  bool has(const std::string& key) const { return values_.count(key) > 0; }
  std::optional<std::string> string(const std::string& key) const;
  std::optional<bool> boolean(const std::string& key) const;
  std::optional<std::uint64_t> integer(const std::string& key) const;
  std::optional<double> number(const std::string& key) const;
  std::optional<std::vector<std::string>> strings(const std::string& key) const;
  // Array and object arguments, as their JSON source text, for the owner's own strict reader.
  std::optional<std::string> json(const std::string& key) const;
  void set(const std::string& key, Value v) { values_[key] = std::move(v); }

 private:
  template <class T>
  std::optional<T> get(const std::string& key) const;
  std::map<std::string, Value> values_;
};

// A reply as it goes back to the page: the value as JSON text, or the error value as JSON text
// (most often a string, already in words). Failures travel as messages up to here.
using CommandResult = std::expected<std::string, std::string>;
[[nodiscard]] CommandResult reply_json(std::string json);
[[nodiscard]] CommandResult reply_null();
[[nodiscard]] CommandResult reply_error(const std::string& text);
// The failure rendered in the message language of this moment, where the reply leaves.
[[nodiscard]] CommandResult reply_error(const core::Message& message);
// The reply of an operation that answers nothing: null, or its failure (a message, or the words of
// an owner that answers text).
template <class Error>
[[nodiscard]] CommandResult reply_done(const std::expected<void, Error>& r) {
  return r ? reply_null() : reply_error(r.error());
}
// "invalid args `{key}` for command `{command}`: {reason}", the reason a message of the reader or
// the reader's own words.
[[nodiscard]] core::Message invalid_args(std::string_view key, std::string_view command, core::Message reason);
[[nodiscard]] core::Message invalid_args(std::string_view key, std::string_view command, std::string_view reason);
// "managed state `{parameter}` is not registered yet (command `{command}`)"
[[nodiscard]] core::Message not_registered(std::string_view parameter, std::string_view command);

struct CommandContext {
  std::string command;
  std::optional<std::string> window_label;
  CommandArgs args;

  // The calling window's label, or "current webview is not a WebviewWindow".
  [[nodiscard]] Result<std::string> window() const;
};

using CommandHandler = std::function<CommandResult(CommandContext&)>;

// An object that commands are given besides their arguments, under its parameter name ("state",
// "service"). The composition root fills the slot once the object exists; until then a command that
// needs it fails with the text that names the parameter and the command.
template <class T>
class Slot {
 public:
  void set(T& value) { value_.store(&value, std::memory_order_release); }
  T* get() const { return value_.load(std::memory_order_acquire); }
  [[nodiscard]] Result<T*> require(std::string_view parameter, std::string_view command) const {
    if (T* v = get()) return v;
    return fail(not_registered(parameter, command));
  }

 private:
  std::atomic<T*> value_{nullptr};
};

// One subsystem's commands: its rows, in table order, and the handlers it has bound.
struct CommandFamily {
  std::vector<CommandRow> rows;
  std::map<std::string, CommandHandler, std::less<>> handlers;
};

class CommandTable {
 public:
  // The families' rows one after the other; a name is taken by its first row.
  explicit CommandTable(std::vector<CommandFamily> families);

  const std::vector<CommandRow>& rows() const { return rows_; }
  const CommandRow* find(std::string_view name) const;

  // Binds a handler to a row; false when the name is not in the table.
  bool bind(const std::string& name, CommandHandler handler);
  std::vector<std::string> unbound() const;

  // The IPC handler: false when the name is not in the table (the shell rejects the call).
  bool dispatch(platform::IpcCall& call);

 private:
  void run(const CommandRow& row, platform::IpcCall& call);
  // Runs the queued calls of the InOrder rows, oldest first, until none is left.
  void run_in_order();
  std::vector<CommandRow> rows_;
  std::mutex in_order_mu_;
  std::deque<std::pair<const CommandRow*, std::shared_ptr<platform::IpcCall>>> in_order_;
  bool in_order_running_ = false;  // a task of the async pool is running the queue
  std::map<std::string, std::shared_ptr<CommandHandler>, std::less<>> handlers_;
};

// Which commands the window with this label may call.
bool command_allowed_from(const std::string& label, std::string_view command);

}  // namespace velmoran::app::ipc

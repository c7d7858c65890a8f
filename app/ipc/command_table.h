#pragma once
// The one door from the web UI to the native side: a fixed table of named commands with typed
// arguments. Synchronous commands answer on the delivering thread; asynchronous ones run as detached
// tasks on the async pool. A command whose owner has not bound a handler answers that it is not
// available yet.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/platform/clock/clock.h"
#include "app/platform/shell/shell.h"

namespace velmoran::app {

struct AppState;
}  // namespace velmoran::app
namespace velmoran::core::notices {
struct Notifications;
}
namespace velmoran::app {

enum class ArgType { String, Boolean, U16, U32, U64, Number, Array, StringArray, Object };
enum class CommandKind { Sync, Async };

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
  // Array and object arguments, as JSON text, for the owner's own reader.
  std::optional<std::string> json(const std::string& key) const;
  void set(const std::string& key, Value v) { values_[key] = std::move(v); }

 private:
  template <class T>
  std::optional<T> get(const std::string& key) const;
  std::map<std::string, Value> values_;
};

// A reply: the value as JSON text, or the error value as JSON text (most often a string).
using CommandResult = std::expected<std::string, std::string>;
CommandResult reply_json(std::string json);
CommandResult reply_null();
CommandResult reply_error(const std::string& text);
// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(const std::string& key, const std::string& command, const std::string& reason);

struct CommandContext {
  platform::Shell& app;
  std::string command;
  std::optional<std::string> window_label;
  CommandArgs args;
  platform::Clock& clock;

  // The managed objects under their parameter names; the error text names parameter and command.
  std::expected<AppState*, std::string> state() const;
  std::expected<core::notices::Notifications*, std::string> service() const;
  std::expected<std::string, std::string> window() const;
};

using CommandHandler = std::function<CommandResult(CommandContext&)>;

class CommandTable {
 public:
  explicit CommandTable(platform::Clock& clock = platform::system_clock());

  static const std::vector<CommandRow>& rows();
  static const CommandRow* find(std::string_view name);

  // Binds the owner's handler to a row; false when the name is not in the table.
  bool bind(const std::string& name, CommandHandler handler);
  std::vector<std::string> unbound() const;

  // The IPC handler: false when the name is not in the table (the shell rejects the call).
  bool dispatch(platform::Shell& app, platform::IpcCall& call);

 private:
  void run(platform::Shell& app, const CommandRow& row, platform::IpcCall& call);
  platform::Clock& clock_;
  std::map<std::string, std::shared_ptr<CommandHandler>, std::less<>> handlers_;
};

// Which commands the window with this label may call.
bool command_allowed_from(const std::string& label, std::string_view command);

}  // namespace velmoran::app

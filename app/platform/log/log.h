#pragma once
// The application's one logger: a line on standard error per message, "[velmoran] " and the text,
// written whole; secrets that a message may carry (URLs, bearer tokens, key=value secrets) are
// masked on the way out. Lines below the current level are dropped (Info at start).
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace velmoran::platform::log {

enum class Level { Debug, Info, Warn, Error };

inline constexpr std::string_view kPrefix = "[velmoran] ";

void set_level(Level lowest);
// Lines go to `sink` instead of standard error (each without its line feed); none restores it.
void set_sink(std::function<void(std::string_view line)> sink);

void write(Level level, std::string_view message);

// The text as this logger writes it out: its secrets masked, its length bounded. For the other
// logs of the application, so that no log keeps what this one masks.
std::string redacted(std::string_view text);

template <class... Args>
void debug(fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Debug, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Info, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Warn, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Error, fmt::format(f, std::forward<Args>(args)...));
}

// The line of a failed start, kept in its fixed form "velmoran fatal: {}" (never dropped).
void fatal(std::string_view message);

}  // namespace velmoran::platform::log

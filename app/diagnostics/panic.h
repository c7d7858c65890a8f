#pragma once
// A panic is an unrecoverable failure: an explicit call of panic() on a fatal error path, or
// std::terminate (an exception that nobody caught, among others). Either runs the panic hook and ends
// the process with status 101. In the application the hook first appends one line to panic.log in the
// data directory, then prints the panic on standard error as the default hook does.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <source_location>
#include <string>

namespace velmoran::app {

struct PanicInfo {
  std::string message;
  std::string location;  // "file:line:column"
};

inline constexpr int kPanicExitStatus = 101;

[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

// Takes the installed hook and installs one that calls write_panic_log with the data directory and
// then the taken hook; also makes std::terminate a panic.
void install_panic_hook(std::optional<std::filesystem::path> data_dir);

// Appends the panic's line to panic.log in the data directory, creating the directory when it is
// missing; without a data directory nothing is written (never fails on its own errors).
void write_panic_log(const PanicInfo& info, const std::optional<std::filesystem::path>& data_dir);

// "[{ms}] thread '{name}' panicked at {location}: {message}" and a line feed.
std::string format_panic_line(std::int64_t unix_ms, const std::string& thread, const PanicInfo& info);

// The calling thread's name for panics: its given name, else "main" on the main thread, else
// "<unnamed>".
void set_current_thread_name(std::string name);
std::string current_thread_name();

// Runs the installed hook without ending the process (for tests of the hook itself).
void run_panic_hook(const PanicInfo& info);

}  // namespace velmoran::app

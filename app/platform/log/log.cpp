/*
 * Drops messages below the current level, masks their secrets and writes each as one whole line to
 * the sink or, without one, to standard error. Both write and fatal go through redacted and then
 * emit, but fatal skips the level check. One mutex covers the output and the replacement of the
 * sink.
 */
#include "app/platform/log/log.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "core/notices/redaction.h"

namespace velmoran::platform::log {

namespace {

std::atomic<Level> g_level{Level::Info};
std::mutex g_mu;  // one line at a time, whatever the sink
std::function<void(std::string_view)> g_sink;

void emit(const std::string& line) {
  std::lock_guard lock(g_mu);
  if (g_sink) {
    // The sink runs with g_mu held, so it must not log or call set_sink itself.
    g_sink(line);
    return;
  }
  const std::string out = line + '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void set_level(Level lowest) { g_level.store(lowest, std::memory_order_relaxed); }

void set_sink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(g_mu);
  g_sink = std::move(sink);
}

std::string redacted(std::string_view text) { return core::notices::redact_message(text); }

void write(Level level, std::string_view message) {
  if (level < g_level.load(std::memory_order_relaxed)) return;
  emit(std::string(kPrefix) + redacted(message));
}

void fatal(std::string_view message) { emit("velmoran fatal: " + redacted(message)); }

}  // namespace velmoran::platform::log

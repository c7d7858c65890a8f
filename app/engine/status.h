#pragma once
// The values every part of the engine supervisor speaks in: the engine's status, the outcome of
// stopping one engine process, and the error of every start path.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/message.h"

namespace velmoran::app::engine {

struct CoreStatus {
  enum class State { Stopped, Starting, Running, Crashed };
  State state = State::Stopped;
  std::string message;  // Crashed only

  static CoreStatus stopped() { return {State::Stopped, {}}; }
  static CoreStatus starting() { return {State::Starting, {}}; }
  static CoreStatus running() { return {State::Running, {}}; }
  static CoreStatus crashed(std::string message) { return {State::Crashed, std::move(message)}; }

  // {"state":"Crashed","message":...} or {"state":...}, compact, "state" first.
  std::string to_json() const;
  // "Stopped", "Starting", "Running", or Crashed("the message") with the message quoted and escaped.
  std::string debug_text() const;
  bool operator==(const CoreStatus& o) const {
    return state == o.state && (state != State::Crashed || message == o.message);
  }
};

// How the stop of one engine process ended. The first three are verified: the process is gone.
enum class StopOutcome { AlreadyGone, Terminated, Killed, PermissionDenied, Unconfirmed };
std::string_view stop_outcome_name(StopOutcome o);
inline bool verified(StopOutcome o) {
  return o == StopOutcome::AlreadyGone || o == StopOutcome::Terminated || o == StopOutcome::Killed;
}

// The error of every start path: its message, and the kind the UI tests ("startFailed", or
// "portUnavailable" with the mixed port).
struct StartError {
  core::Message message;
  std::string kind = "startFailed";
  std::optional<std::uint16_t> port;

  // {"kind":...,"message":...,"port":n|null}, the message in the language of the moment.
  std::string to_json() const;
  bool operator==(const StartError&) const = default;
};

inline StartError start_error(core::Message message) {
  return StartError{std::move(message), "startFailed", std::nullopt};
}

}  // namespace velmoran::app::engine

/*
 * Turns the supervisor's status, stop outcomes and start errors into text: compact JSON for
 * statuses and start errors, bare names for stop outcomes.
 */
#include "app/engine/status.h"

#include <nlohmann/json.hpp>

#include "core/base/quote.h"

#include "app/language/message_language.h"

namespace velmoran::app::engine {

namespace {

const char* state_name(CoreStatus::State s) {
  switch (s) {
    case CoreStatus::State::Stopped: return "Stopped";
    case CoreStatus::State::Starting: return "Starting";
    case CoreStatus::State::Running: return "Running";
    case CoreStatus::State::Crashed: return "Crashed";
  }
  return "Stopped";
}

}  // namespace

std::string CoreStatus::to_json() const {
  // The ordered type keeps insertion order; the plain json type sorts its keys and would put
  // "message" before "state".
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["state"] = state_name(state);
  if (state == State::Crashed) j["message"] = message;
  // -1 keeps the text on one line. With replace, invalid UTF-8 in the message is written as
  // U+FFFD, where the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string CoreStatus::debug_text() const {
  if (state != State::Crashed) return state_name(state);
  return "Crashed(" + core::debug_quote(message) + ")";
}

std::string_view stop_outcome_name(StopOutcome o) {
  switch (o) {
    case StopOutcome::AlreadyGone: return "AlreadyGone";
    case StopOutcome::Terminated: return "Terminated";
    case StopOutcome::Killed: return "Killed";
    case StopOutcome::PermissionDenied: return "PermissionDenied";
    case StopOutcome::Unconfirmed: return "Unconfirmed";
  }
  return "Unconfirmed";
}

std::string StartError::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["kind"] = kind;
  j["message"] = localized(message);
  // The key is present without a port too, as null.
  if (port)
    j["port"] = *port;
  else
    j["port"] = nullptr;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velmoran::app::engine

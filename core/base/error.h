#pragma once
// CoreError: the one error of the core library. Its display text is English only, except for
// a Network error's message, which exists in both languages and is rendered where it is shown.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/core.h>

#include "core/base/io_error.h"
#include "core/base/json_error.h"
#include "core/base/message.h"

namespace velmoran::core {

struct YamlError {
  std::string message;  // the YAML reader's or writer's own message
  std::string to_string() const { return message; }
};

class CoreError {
 public:
  enum class Kind { Io, Json, Yaml, Network, ProfileNotFound, SchemaTooNew };

  // Conversions from the underlying errors, which stay available as the source.
  CoreError(IoError e) : v_(std::move(e)) {}    // NOLINT(google-explicit-constructor)
  CoreError(JsonError e) : v_(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  CoreError(YamlError e) : v_(std::move(e)) {}  // NOLINT(google-explicit-constructor)

  static CoreError network(Message text);
  static CoreError profile_not_found(std::string id);
  static CoreError schema_too_new(std::uint32_t found, std::uint32_t supported);

  Kind kind() const { return static_cast<Kind>(v_.index()); }

  // The wrapped error for Io, Json and Yaml; nullptr for the other kinds.
  const IoError* io() const { return std::get_if<IoError>(&v_); }
  const JsonError* json() const { return std::get_if<JsonError>(&v_); }
  const YamlError* yaml() const { return std::get_if<YamlError>(&v_); }
  // The message of Network; nullptr for the other kinds.
  const Message* network_text() const;
  // The id of ProfileNotFound; empty for the other kinds.
  std::string_view profile_id() const;
  // The versions of SchemaTooNew; 0 for the other kinds.
  std::uint32_t found() const;
  std::uint32_t supported() const;

  // What the user is shown: "io: ...", "json: ...", "yaml: ...", "network: ...",
  // "profile <id> not found", "store schema <found> is newer than supported <supported>".
  Message message() const;
  // The variant's name with its payload: "Network(\"...\")", "SchemaTooNew { found: 3, supported: 2 }".
  std::string debug_string(Language language) const;

 private:
  struct Network {
    Message text;
  };
  struct ProfileNotFound {
    std::string id;
  };
  struct SchemaTooNew {
    std::uint32_t found;
    std::uint32_t supported;
  };
  template <class P>
  explicit CoreError(P p, int) : v_(std::move(p)) {}

  std::variant<IoError, JsonError, YamlError, Network, ProfileNotFound, SchemaTooNew> v_;
};

}  // namespace velmoran::core

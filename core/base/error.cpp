/*
 * Builds the core library's errors and turns them into text for the user and for debugging. An
 * error number or a program's own message becomes an IoError, which CoreError holds in a variant
 * beside the other kinds. Both message and debug_string switch on kind(), which is the variant's
 * index, so the Kind enumerators must keep the order of the variant's alternatives. Text is made
 * on demand from the stored payload, and a Network message stays in both languages until it is
 * rendered.
 */
#include "core/base/error.h"

#include "core/base/quote.h"

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

namespace velmoran::core {

// The text may point into buf, so it is copied into the result before buf goes out of scope.
std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which need not be in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

std::string IoError::to_string() const { return os_error == 0 ? message : os_error_text(os_error); }

// Keeps the number whatever the kind, so an unlisted error such as EIO becomes Other but still
// shows its own system text. The number must not be 0: to_string takes that as the sign of a
// custom error and would show the empty message.
IoError IoError::from_errno(int err) {
  IoErrorKind kind = IoErrorKind::Other;
  switch (err) {
    case ENOENT: kind = IoErrorKind::NotFound; break;
    case EACCES:
    case EPERM: kind = IoErrorKind::PermissionDenied; break;
    case EEXIST: kind = IoErrorKind::AlreadyExists; break;
    case EINTR: kind = IoErrorKind::Interrupted; break;
    // On Linux EAGAIN has the same value, so this label covers it too; a second label would not
    // compile.
    case EWOULDBLOCK: kind = IoErrorKind::WouldBlock; break;
    case EINVAL: kind = IoErrorKind::InvalidInput; break;
    case ENOTSUP:
    case ENOSYS: kind = IoErrorKind::Unsupported; break;
    default: break;
  }
  return IoError{kind, err, {}};
}

IoError IoError::custom(IoErrorKind kind, std::string message) { return IoError{kind, 0, std::move(message)}; }

std::string JsonError::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace {

// The prefix is the same in both languages; only the message put in its place can differ.
constexpr Text<1> kNetwork{"network: {}", "network: {}"};

}  // namespace

// The extra 0 selects the private constructor. The payload types are private as well, so outside
// code has to come through these three functions.
CoreError CoreError::network(Message text) { return CoreError(Network{std::move(text)}, 0); }
CoreError CoreError::profile_not_found(std::string id) { return CoreError(ProfileNotFound{std::move(id)}, 0); }
CoreError CoreError::schema_too_new(std::uint32_t found, std::uint32_t supported) {
  return CoreError(SchemaTooNew{found, supported}, 0);
}

const Message* CoreError::network_text() const {
  auto* n = std::get_if<Network>(&v_);
  return n ? &n->text : nullptr;
}

// The view points into this error's own string and must not outlive it.
std::string_view CoreError::profile_id() const {
  auto* p = std::get_if<ProfileNotFound>(&v_);
  return p ? std::string_view(p->id) : std::string_view();
}

std::uint32_t CoreError::found() const {
  auto* s = std::get_if<SchemaTooNew>(&v_);
  return s ? s->found : 0;
}

std::uint32_t CoreError::supported() const {
  auto* s = std::get_if<SchemaTooNew>(&v_);
  return s ? s->supported : 0;
}

// Each accessor is dereferenced only under its own kind, where it is not null. There is no default
// label, so a compiler that checks enum switches can report a kind added without a text.
Message CoreError::message() const {
  switch (kind()) {
    case Kind::Io: return Message::verbatim("io: " + io()->to_string());
    case Kind::Json: return Message::verbatim("json: " + json()->to_string());
    case Kind::Yaml: return Message::verbatim("yaml: " + yaml()->to_string());
    case Kind::Network: return kNetwork(*network_text());
    case Kind::ProfileNotFound: return Message::verbatim(fmt::format("profile {} not found", profile_id()));
    case Kind::SchemaTooNew:
      return Message::verbatim(fmt::format("store schema {} is newer than supported {}", found(), supported()));
  }
  return {};
}

std::string CoreError::debug_string(Language language) const {
  switch (kind()) {
    case Kind::Io: {
      const IoError& e = *io();
      // The quoted text repeats the code: ENOENT gives code: 2 and a message ending in (os error
      // 2).
      if (e.os_error != 0)
        return fmt::format("Io(Os {{ code: {}, message: {} }})", e.os_error, debug_quote(e.to_string()));
      return fmt::format("Io(Custom {{ message: {} }})", debug_quote(e.message));
    }
    case Kind::Json: return fmt::format("Json({})", debug_quote(json()->to_string()));
    case Kind::Yaml: return fmt::format("Yaml({})", debug_quote(yaml()->message));
    case Kind::Network: return fmt::format("Network({})", debug_quote(network_text()->in(language)));
    case Kind::ProfileNotFound: return fmt::format("ProfileNotFound({})", debug_quote(profile_id()));
    case Kind::SchemaTooNew: return fmt::format("SchemaTooNew {{ found: {}, supported: {} }}", found(), supported());
  }
  return {};
}

}  // namespace velmoran::core

#pragma once
// The publishing services: the only way native code reaches the notice center. Every subsystem
// that reports a result, a failure or a running operation builds a notice with new_notice, fills
// what it needs and hands it to publish_notice. They are callable from any thread; before the
// application has registered its notice center the caller passes none and the services do nothing.
//
// The application looks its registered Notifications up (none before setup registered it) and
// passes it in; the services take its lock for one store operation each, so they must not be
// called while the caller already holds it.
#include <optional>
#include <string>
#include <string_view>

#include "core/notices/notice.h"
#include "core/notices/notice_store.h"

namespace velmoran::core::notices {

// A new notice of that kind, code and source whose operation is the source (so every later notice
// of the same source replaces it); everything else is empty or none.
Notice new_notice(NoticeKind kind, std::string code, std::string source);

// Stores the notice under the center's lock; without a center the notice is dropped.
void publish_notice(Notifications* center, Notice notice);

// Without details a success notice of the code and source; with details an error notice that
// carries them and offers the one action "diagnostics".
void publish_result_notice(Notifications* center, std::string source, std::string code,
                           std::optional<std::string> details);

// The condition behind the source's warnings and errors went away: they are resolved.
void resolve_notices_by_source(Notifications* center, std::string_view source);

}  // namespace velmoran::core::notices

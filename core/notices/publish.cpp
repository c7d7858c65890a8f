/*
 * Builds notices and hands them to the store. The store call runs in a block that holds the
 * center's lock, and changed() follows once that block has released it. The result helper goes
 * through the same builder and publisher, so it shares their null check and locking.
 */
#include "core/notices/publish.h"

namespace velmoran::core::notices {

Notice new_notice(NoticeKind kind, std::string code, std::string source) {
  Notice n;
  n.kind = kind;
  n.code = std::move(code);
  // Copied before the next line moves source away; in the other order operation_id would read a
  // moved-from string.
  n.operation_id = source;
  n.source = std::move(source);
  return n;
}

void publish_notice(Notifications* center, Notice notice) {
  if (center == nullptr) return;
  {
    std::lock_guard lock(center->mu);
    notice_store_push(*center, std::move(notice));
  }
  center->changed();
}

void publish_result_notice(Notifications* center, std::string source, std::string code,
                           std::optional<std::string> details) {
  // Presence decides, not content: details holding an empty string still give an error notice.
  const NoticeKind kind = details ? NoticeKind::Error : NoticeKind::Success;
  Notice n = new_notice(kind, std::move(code), std::move(source));
  if (details) {
    n.details = std::move(*details);
    n.actions = {NoticeAction::Diagnostics};
  }
  publish_notice(center, std::move(n));
}

void resolve_notices_by_source(Notifications* center, std::string_view source) {
  if (center == nullptr) return;
  {
    std::lock_guard lock(center->mu);
    resolve_notices(*center, source, std::nullopt);
  }
  center->changed();
}

}  // namespace velmoran::core::notices

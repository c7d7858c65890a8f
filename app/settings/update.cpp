#include "app/settings/update.h"

#include "app/settings/language/message_language.h"

namespace velmoran::app::settings {

void update_check_loop(std::stop_token) {}

std::expected<void, std::string> download_pending_update() {
  // Nothing finds or keeps an update before the updater exists, so none is ever pending.
  return std::unexpected(localized("没有待下载的更新", "No pending update to download"));
}

}  // namespace velmoran::app::settings

#include "app/engine/transaction.h"

#include "app/settings/language/message_language.h"

namespace velmoran::app::engine {

std::string preparing_to_exit_text() {
  return localized("应用正在准备退出，请在退出取消后重试",
                   "Application is preparing to exit; retry after canceling exit");
}

}  // namespace velmoran::app::engine

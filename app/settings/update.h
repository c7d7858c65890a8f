#pragma once
// Application updates as far as the application shell and the notice center need them today: the
// update check thread of setup and the download that a notice's "retryDownload" action asks for.
// A stand-in: no update is ever found, so none is pending; the settings subsystem replaces this
// file.
#include <expected>
#include <stop_token>
#include <string>

namespace velmoran::app::settings {

void update_check_loop(std::stop_token stop);
// Downloads the pending application update on the calling thread and reports through its own notices.
std::expected<void, std::string> download_pending_update();

}  // namespace velmoran::app::settings

/*
 * Opens the shell's save dialog with the suggested name and the one file filter that the export
 * supplies, and returns its answer; nothing is written here.
 */
#pragma once
// The monitor commands' export dialog.
#include "app/wiring/support.h"

namespace velmoran::app {

struct Wiring::MonitorAdapter final : commands::MonitorMediator {
  explicit MonitorAdapter(Wiring& w) : w(w) {}
  std::optional<std::filesystem::path> choose_export_path(const core::log_export::ExportSaveDialog& d) override {
    return w.shell_.save_file_dialog("", std::string(d.default_name),
                                     {platform::FileFilter{std::string(d.filter_name), {std::string(d.extension)}}});
  }
  Wiring& w;
};

}  // namespace velmoran::app

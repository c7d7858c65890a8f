#pragma once
// The real window on Linux: GTK 3 windows hosting WebKitGTK web views. Pages come from the packaged
// asset table under a custom secure scheme, with the security policy as a response header; pages
// call commands through a script message handler with replies and receive events through a global
// function. Only pages of the packaged scheme may call in, and no web view ever navigates elsewhere
// (outside links open in the system browser). GTK and WebKit stay inside the .cpp.
#include <functional>
#include <memory>

#include "app/platform/shell/gtk/desktop.h"

namespace velmoran::platform {

inline constexpr const char* kPageScheme = "velmoran-app";
inline constexpr const char* kPageOrigin = "velmoran-app://localhost";
inline constexpr const char* kIpcHandlerName = "velmoranIpc";

using GtkShellOptions = DesktopShellOptions;

class GtkShell final : public Shell {
 public:
  // Opens the display; call once on the main thread before the shell is built.
  [[nodiscard]] static std::expected<void, std::string> init_toolkit();

  explicit GtkShell(GtkShellOptions options);
  ~GtkShell() override;

  bool has_window(const std::string& label) override;
  std::vector<std::string> window_labels() override;
  [[nodiscard]] std::expected<void, std::string> create_window(const WindowSpec& spec) override;
  [[nodiscard]] std::expected<void, std::string> show_window(const std::string& label) override;
  [[nodiscard]] std::expected<void, std::string> hide_window(const std::string& label) override;
  [[nodiscard]] std::expected<void, std::string> close_window(const std::string& label) override;
  [[nodiscard]] std::expected<void, std::string> set_window_size(const std::string& label, double w, double h) override;
  [[nodiscard]] std::expected<void, std::string> set_background(const std::string& label, Rgba colour) override;
  // The window's appearance, else the system's variant as the web view reads it for the page.
  std::optional<Theme> window_theme(const std::string& label) override;
  // The menu bar and its menus take the light or dark chrome of the appearance.
  [[nodiscard]] std::expected<void, std::string> set_window_appearance(const std::string& label,
                                                                       std::optional<Theme> appearance) override;
  // Changes of the theme or the dark preference in the toolkit's settings.
  void watch_system_theme(std::function<void()> on_change) override;
  std::optional<double> monitor_logical_height(const std::string& label) override;
  [[nodiscard]] std::expected<void, std::string> set_activation_policy(ActivationPolicy policy) override;
  [[nodiscard]] std::expected<bool, std::string> window_visible(const std::string& label) override;
  [[nodiscard]] std::expected<bool, std::string> window_minimized(const std::string& label) override;
  std::optional<WindowSize> window_inner_size(const std::string& label) override;
  [[nodiscard]] std::expected<void, std::string> set_window_position(const std::string& label, double x,
                                                                     double y) override;
  [[nodiscard]] std::expected<void, std::string> show_window_inactive(const std::string& label) override;
  // Waits for the first load of a window that is shown (or will be once setup ends), at most 10 s.
  bool after_first_page(const std::string& label, std::function<void()> then) override;
  std::optional<MonitorInfo> pointer_monitor() override;
  std::optional<MonitorInfo> primary_monitor() override;
  [[nodiscard]] std::expected<void, std::string> emit(const std::string& event,
                                                      const std::string& json_payload) override;
  [[nodiscard]] std::expected<void, std::string> emit_to(const std::string& label, const std::string& event,
                                                         const std::string& json_payload) override;
  [[nodiscard]] std::expected<void, std::string> dispatch_main(std::function<void()> task) override;
  bool on_main_thread() override;
  [[nodiscard]] std::expected<int, std::string> run(RunHandler handler) override;
  void request_exit(std::optional<std::int32_t> code) override;
  void exit_now(int status) override;
  void alert(AlertLevel level, const std::string& title, const std::string& message) override;
  [[nodiscard]] std::expected<void, std::string> set_clipboard_text(const std::string& text) override;
  std::optional<std::string> ask(const std::string& title, const std::string& message, const std::string& confirm,
                                 const std::string& cancel) override;
  std::optional<std::filesystem::path> open_file_dialog(const std::string& title,
                                                        const std::vector<FileFilter>& filters) override;
  std::optional<std::filesystem::path> save_file_dialog(const std::string& title, const std::string& default_name,
                                                        const std::vector<FileFilter>& filters) override;
  [[nodiscard]] std::expected<void, std::string> set_app_menu(
      std::vector<MenuItem> items, std::function<void(const std::string& id)> on_item) override;
  [[nodiscard]] std::expected<bool, std::string> autostart_enabled() override;
  [[nodiscard]] std::expected<void, std::string> set_autostart(bool enabled) override;
  std::shared_ptr<NotificationPoster> notification_poster() override;
  [[nodiscard]] std::expected<std::unique_ptr<StatusItem>, std::string> create_status_item() override;
  // Terminate requests: the menu's Quit, SIGTERM, SIGINT and SIGHUP at the end of the session.
  [[nodiscard]] std::expected<void, std::string> set_terminate_handler(
      std::function<TerminateReply()> handler) override;
  void answer_terminate(bool terminate) override;
  // Resumes from sleep: logind's PrepareForSleep with false, when the system bus is there.
  void watch_system_wake(std::function<void()> on_wake) override;

  // Delivers a terminate request as the system would (main thread).
  void request_terminate();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmoran::platform

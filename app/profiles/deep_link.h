#pragma once
// Deep links of the application's scheme: "velmoran://import?url=<form-encoded http(s) URL>". They
// arrive as the shell's "deep-link://new-url" event (a JSON array of links) or as the arguments of
// a second launch. A valid link starts one worker that asks the user (when the settings ask for it,
// and always when the new profile would become the active one), imports the subscription and
// reports the outcome as a notice. While a worker runs, further links are dropped.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/shell/shell.h"
#include "app/profiles/context.h"
#include "app/window/main_window.h"
#include "core/url/url.h"

namespace velmoran::app::profiles {

inline constexpr std::string_view kDeepLinkSource = "deep-link-import";
// The answer of the confirmation must come within this many whole seconds.
inline constexpr std::chrono::seconds kConfirmWindow{60};

// The subscription URL a link carries when it is one of ours: the scheme "velmoran", the host
// "import" and a first "url" pair that holds an absolute http or https URL with a host.
std::optional<core::url::Url> carried_subscription_url(std::string_view link);

// The dialog's title, message (the origin, an empty line, the text) and buttons: Chinese when the
// UI language is exactly "zh", English otherwise.
struct ConfirmDialog {
  std::string title, message, confirm, cancel;
};
ConfirmDialog confirm_dialog(std::string_view origin, std::string_view lang);

class DeepLinks {
 public:
  // Links that arrive before the context is attached start a worker that does nothing.
  void attach(Context& ctx) { ctx_.store(&ctx, std::memory_order_release); }

  // One link: checked, then imported on its own worker thread unless a worker runs.
  void handle_deep_link_url(const std::string& link);
  // The "deep-link://new-url" event: a JSON array of links; anything else is ignored whole.
  void on_deep_link_event(const std::string& payload);
  // A second launch: its first argument after the program that is a link of our scheme is
  // handled; without one the main window is shown.
  void single_instance_callback(window::Presenter& window, const std::vector<std::string>& args,
                                const std::string& cwd);

  bool import_in_flight() const { return in_flight_.load(std::memory_order_acquire); }

 private:
  void confirm_deep_link_import(const core::url::Url& url);

  std::atomic<Context*> ctx_{nullptr};
  std::atomic<bool> in_flight_{false};
};

// The arguments of a launch that are links of one of the schemes (the scheme compared without case).
std::vector<std::string> deep_links_in(const std::vector<std::string>& args, const std::vector<std::string>& schemes);
// Delivers the deep links among this launch's arguments as the "deep-link://new-url" event (a JSON
// array of the links); nothing when there are none. Called once setup has registered its listener.
void deliver_launch_deep_links(platform::Shell& app, const std::vector<std::string>& schemes,
                               const std::vector<std::string>& args);

}  // namespace velmoran::app::profiles

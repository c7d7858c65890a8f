/*
 * Turns links of the application's own scheme into subscription imports. Links come from the
 * launch arguments, from a native event whose payload is a JSON array, or from the arguments of a
 * second instance. The last two routes meet in handle_deep_link_url, which extracts the carried
 * address and claims the in-flight flag, so one import runs at a time. A background thread then
 * asks the user where needed, imports the profile and publishes the outcome as a notice.
 */
#include "app/profiles/deep_link.h"

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/ipc/events.h"
#include "app/language/message_language.h"
#include "app/platform/log/log.h"
#include "app/platform/tasks/thread_group.h"
#include "app/profiles/import.h"
#include "app/profiles/texts.h"
#include "core/notices/publish.h"
#include "core/text/ascii.h"

namespace velmoran::app::profiles {

namespace {

constexpr std::string_view kScheme = "velmoran";

// Sets the in-flight flag back when the worker's state is released, however the worker ended or
// whether it started at all.
struct InFlight {
  explicit InFlight(std::atomic<bool>& flag) : flag(&flag) {}
  // The moved-from guard is left with null and its destructor does nothing. Otherwise the local
  // guard in handle_deep_link_url would clear the flag as that method returns, while the worker is
  // still busy.
  InFlight(InFlight&& o) noexcept : flag(std::exchange(o.flag, nullptr)) {}
  InFlight(const InFlight&) = delete;
  ~InFlight() {
    if (flag) flag->store(false, std::memory_order_release);
  }
  std::atomic<bool>* flag;
};

}  // namespace

// Two addresses are parsed: the link itself, whose host must be exactly "import", and the one in
// its "url" query parameter. Any mismatch gives nullopt, which the caller ignores silently.
std::optional<core::url::Url> carried_subscription_url(std::string_view link) {
  auto url = core::url::Url::parse(link);
  if (!url || url->scheme() != kScheme) return std::nullopt;
  if (!url->host_record() || url->host_record()->text != "import") return std::nullopt;
  if (!url->query()) return std::nullopt;
  const core::url::SearchParams params(*url->query());
  const auto carried = params.get("url");
  if (!carried) return std::nullopt;
  auto target = core::url::Url::parse(*carried);
  // Only web addresses with a host pass, so a link cannot point the import at a local file or
  // another scheme.
  if (!target || (target->scheme() != "http" && target->scheme() != "https")) return std::nullopt;
  if (!target->host_record() || target->host_record()->text.empty()) return std::nullopt;
  return std::move(*target);
}

// Any language other than "zh", an empty one included, gets the English texts. The origin stands
// above the question, separated by a blank line.
ConfirmDialog confirm_dialog(std::string_view origin, std::string_view lang) {
  const core::Language language = lang == "zh" ? core::Language::Chinese : core::Language::English;
  return {std::string(texts::confirm_title.in(language)),
          fmt::format("{}\n\n{}", origin, texts::confirm_message.in(language)),
          std::string(texts::confirm_import.in(language)), std::string(texts::confirm_cancel.in(language))};
}

void DeepLinks::handle_deep_link_url(const std::string& link) {
  auto url = carried_subscription_url(link);
  if (!url) return;
  bool expected = false;
  // The exchange succeeds only when no import is in flight. A link that arrives during one is
  // dropped, not queued, and the flag stays with its holder.
  if (!in_flight_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  InFlight guard(in_flight_);
  try {
    platform::background_threads().spawn(
        [this, url = std::move(*url), guard = std::make_shared<InFlight>(std::move(guard))](std::stop_token) {
          confirm_deep_link_import(url);
        });
  } catch (const std::system_error& e) {
    platform::log::error("deep link: could not start the import: {}", e.what());
  }
}

// Parsing without exceptions yields a discarded value for malformed JSON, which is not an array
// and ends here. The payload is taken whole or not at all: one element that is not a string or not
// a URL discards the valid links beside it, since handling starts only after the loop.
void DeepLinks::on_deep_link_event(const std::string& payload) {
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (!j.is_array()) return;
  std::vector<std::string> links;
  for (const auto& element : j) {
    if (!element.is_string()) return;
    auto url = core::url::Url::parse(element.get_ref<const std::string&>());
    if (!url) return;
    links.push_back(url->href());
  }
  for (const auto& link : links) handle_deep_link_url(link);
}

void DeepLinks::single_instance_callback(window::Presenter& window, const std::vector<std::string>& args,
                                         const std::string&) {
  // Starts at 1 because the first argument is the program itself. The first link of the scheme
  // ends the search without presenting the window, which the import does later, once the user has
  // agreed or no question was needed.
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto url = core::url::Url::parse(args[i]);
    if (url && url->scheme() == kScheme) {
      handle_deep_link_url(args[i]);
      return;
    }
  }
  window.present_main_window(std::nullopt);
}

void DeepLinks::confirm_deep_link_import(const core::url::Url& url) {
  Context* ctx = ctx_.load(std::memory_order_acquire);
  if (!ctx) return;
  // The dialog and the notice texts built here name the source by its origin, leaving out the
  // address's path and query.
  const std::string origin = url.origin().serialize();
  std::string lang;
  bool confirm = true;
  bool would_activate = false;
  {
    const auto doc = ctx->store.snapshot();
    lang = doc->schema.ui.lang;
    confirm = doc->schema.ui.deep_link_import_confirm;
    would_activate = !doc->schema.active_profile.has_value();
  }
  // A link that would decide what the engine runs is never imported unasked. Whether it would is
  // known for certain only when the profile is added (the active profile may go during the
  // fetch): an import the user was not asked about never becomes the active profile.
  const bool asked = confirm || would_activate;
  if (asked) {
    const ConfirmDialog dialog = confirm_dialog(origin, lang);
    // Measured on the monotonic clock, so setting the system time while the dialog is open neither
    // shortens nor extends the wait.
    const auto asked_at = ctx->clock.monotonic();
    const auto answer = ctx->app.ask(dialog.title, dialog.message, dialog.confirm, dialog.cancel);
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(ctx->clock.monotonic() - asked_at);
    // A closed dialog returns no label and so differs from the confirm label, just like cancel. A
    // confirmation that comes after kConfirmWindow or exactly at it is refused too.
    if (answer != dialog.confirm || waited >= kConfirmWindow) return;
  }
  ctx->window.present_main_window(std::nullopt);

  auto imported = import_profile_from_url(*ctx, url.href(), std::nullopt, asked);
  if (!imported) {
    ctx->notices.publish_result(std::string(kDeepLinkSource), "import.failed",
                                fmt::format("{}: {}", origin, localized(imported.error())));
    return;
  }
  auto notice =
      core::notices::new_notice(core::notices::NoticeKind::Success, "import.done", std::string(kDeepLinkSource));
  notice.description = origin;
  // Read back from the store, because whether the profile became active is settled only when it is
  // added. Only then does the notice offer to continue the setup and the page hear of a switch.
  const bool active = ctx->store.read([&](const core::Store& s) { return s.schema.active_profile == imported->id; });
  if (active) {
    notice.actions = {core::notices::NoticeAction::ContinueSetup};
    ctx->events.emit(ipc::events::kProfileSwitched, nlohmann::json(imported->id).dump());
  }
  ctx->notices.publish(std::move(notice));
  ctx->events.refresh_status_menu();
}

namespace {}  // namespace

// Compares the text before the first colon with each scheme, ignoring ASCII case. With the scheme
// "velmoran", an argument starting "VELMORAN:" is kept, while a path such as C:\x has the prefix
// "C" and is left out.
std::vector<std::string> deep_links_in(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    const auto colon = a.find(':');
    if (colon == std::string::npos) continue;
    for (const auto& s : schemes)
      if (core::text::ascii_iequals(std::string_view(a).substr(0, colon), s)) out.push_back(a);
  }
  return out;
}

// Hands the links on as a JSON array of strings, the shape on_deep_link_event expects; without a
// link no event is sent.
void deliver_launch_deep_links(platform::Shell& app, const std::vector<std::string>& schemes,
                               const std::vector<std::string>& args) {
  auto links = deep_links_in(args, schemes);
  if (links.empty()) return;
  app.deliver_native_event("deep-link://new-url", nlohmann::json(links).dump());
}

}  // namespace velmoran::app::profiles

#include "app/platform/shell/gtk/gtk_shell.h"

#include "app/platform/shell/call_on_main.h"
#include "app/platform/shell/gtk/status_item/status_item.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/platform/assets/web_assets.h"
#include "app/platform/log/log.h"
#include "app/platform/shell/gtk/notification_poster.h"
#include "app/platform/shell/gtk/xdg.h"

namespace velmoran::platform {

namespace {

using json = nlohmann::json;

std::string missing_window(const std::string& label) { return fmt::format("window not found: {}", label); }

GdkRGBA gdk_colour(Rgba c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

bool packaged_uri(const char* uri) {
  if (!uri) return false;
  const std::string_view u(uri), origin(kPageOrigin);
  return u.size() > origin.size() && u.substr(0, origin.size()) == origin && u[origin.size()] == '/';
}

// Accelerator texts of the menus ("CmdOrControl+,", "CmdOrControl+Shift+Z") in GTK's form.
std::optional<std::pair<guint, GdkModifierType>> parse_accelerator(std::string_view text) {
  if (text.empty()) return std::nullopt;
  guint mods = 0;
  std::string key;
  while (!text.empty()) {
    auto plus = text.find('+', 1);
    std::string_view part = text.substr(0, plus);
    text = plus == std::string_view::npos ? std::string_view{} : text.substr(plus + 1);
    if (part == "CmdOrControl" || part == "CommandOrControl" || part == "Control" || part == "Ctrl" || part == "Cmd" ||
        part == "Command")
      mods |= GDK_CONTROL_MASK;
    else if (part == "Shift")
      mods |= GDK_SHIFT_MASK;
    else if (part == "Alt" || part == "Option")
      mods |= GDK_MOD1_MASK;
    else
      key = std::string(part);
  }
  if (key.empty()) return std::nullopt;
  guint keyval;
  if (key == ",")
    keyval = GDK_KEY_comma;
  else if (key == ".")
    keyval = GDK_KEY_period;
  else if (key.size() == 1)
    keyval = gdk_unicode_to_keyval(static_cast<unsigned char>(g_ascii_tolower(key[0])));
  else
    keyval = gdk_keyval_from_name(key.c_str());
  if (keyval == GDK_KEY_VoidSymbol || keyval == 0) return std::nullopt;
  return std::pair{keyval, static_cast<GdkModifierType>(mods)};
}

// Whether the system asks for dark: the same signs the web view reads for the page's colour scheme
// (an application preference for the dark variant, or a theme whose name ends in a dark variant),
// so that the window and its page agree.
bool system_prefers_dark() {
  auto dark_name = [](const char* name) {
    return name &&
           (g_str_has_suffix(name, "-dark") || g_str_has_suffix(name, "-Dark") || g_str_has_suffix(name, ":dark"));
  };
  GtkSettings* settings = gtk_settings_get_default();
  if (settings) {
    gboolean prefer_dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
    if (prefer_dark) return true;
  }
  if (const char* env = g_getenv("GTK_THEME")) return dark_name(env);
  if (!settings) return false;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-theme-name", &name, nullptr);
  const bool dark = dark_name(name);
  g_free(name);
  return dark;
}

// WebKit's memory limit of the application's web processes, in MB (the idle window holds about
// half of it), and how often each of them measures its own footprint. A measurement reads the whole
// of the process's /proc/self/smaps (about a thousand reads for the idle web process), and WebKit's
// own default is every 30 s; the packaged pages grow slowly, so once a minute is soon enough.
constexpr guint kWebMemoryLimitMb = 400;
constexpr gdouble kWebMemoryPollSeconds = 60.0;
// The variable that names the EGL vendor libraries to load instead of the installed ones, and
// whether init_toolkit emptied it for the creation of the web context.
constexpr const char* kEglVendorsVariable = "__EGL_VENDOR_LIBRARY_FILENAMES";
bool egl_vendors_hidden = false;

// The menu bar and its menus in the application's own light and dark chrome, whatever the desktop
// theme: a window's widgets carry the class of its appearance.
constexpr const char* kChromeClassLight = "velmoran-chrome-light";
constexpr const char* kChromeClassDark = "velmoran-chrome-dark";
constexpr const char* kChromeCss = R"css(
menubar.velmoran-chrome-light { background-color: rgb(246,247,249); color: #242b37; box-shadow: inset 0 -1px #e4e7ee; }
menubar.velmoran-chrome-dark { background-color: rgb(10,12,16); color: #e9ebf1; box-shadow: inset 0 -1px #23262d; }
menubar.velmoran-chrome-light > menuitem:hover { color: #455ab5; box-shadow: inset 0 -2px #455ab5; }
menubar.velmoran-chrome-dark > menuitem:hover { color: #b7b4ed; box-shadow: inset 0 -2px #b7b4ed; }
menu.velmoran-chrome-light { background-color: #ffffff; color: #242b37; border: 1px solid #e4e7ee; }
menu.velmoran-chrome-dark { background-color: #1a1c21; color: #e9ebf1; border: 1px solid #343840; }
menu.velmoran-chrome-light menuitem:hover { background-color: #eef0f5; color: #242b37; }
menu.velmoran-chrome-dark menuitem:hover { background-color: #2c313a; color: #e9ebf1; }
menu.velmoran-chrome-light menuitem accelerator { color: #596777; }
menu.velmoran-chrome-dark menuitem accelerator { color: #adb2be; }
menu.velmoran-chrome-light separator { background-color: #e4e7ee; }
menu.velmoran-chrome-dark separator { background-color: #343840; }
menu.velmoran-chrome-light menuitem:disabled, menu.velmoran-chrome-dark menuitem:disabled { color: alpha(currentColor, 0.5); }
)css";

void set_chrome_class(GtkWidget* widget, bool dark) {
  GtkStyleContext* style = gtk_widget_get_style_context(widget);
  gtk_style_context_remove_class(style, dark ? kChromeClassLight : kChromeClassDark);
  gtk_style_context_add_class(style, dark ? kChromeClassDark : kChromeClassLight);
}

GdkPixbuf* pixbuf_of_png(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* out = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    out = gdk_pixbuf_loader_get_pixbuf(loader);
    if (out) g_object_ref(out);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return out;
}

}  // namespace

struct GtkShell::Impl {
  GtkShell* self = nullptr;
  GtkShellOptions opts;
  WebKitWebContext* context = nullptr;
  std::thread::id main_id;

  struct Win {
    std::string label;
    GtkWidget* window = nullptr;
    GtkWidget* box = nullptr;
    GtkWidget* menubar = nullptr;
    std::vector<GtkWidget*> menus;  // the menu bar's submenus
    GtkAccelGroup* accel = nullptr;
    WebKitWebView* view = nullptr;
    GtkCssProvider* css = nullptr;
    std::optional<Rgba> background;
    // The appearance of the window's own widgets (menu bar and menus); none follows the system.
    std::optional<Theme> appearance;
    // The last button press in the page: a window drag starts from it.
    guint drag_button = 0;
    double drag_x = 0, drag_y = 0;
    guint32 drag_time = 0;
    bool dragging_files = false;   // files from outside are over the window
    bool first_page_done = false;  // the first page load finished, failed or was cut short
    std::vector<std::function<void()>> after_first_page;
  };
  std::map<std::string, std::unique_ptr<Win>> windows;

  RunHandler handler;
  bool loop_running = false;
  bool setup_done = false;
  std::vector<std::string> deferred_show;  // windows created visible before setup ended
  std::optional<int> exit_status;

  std::vector<MenuItem> menu;
  std::function<void(const std::string&)> menu_handler;
  std::function<TerminateReply()> terminate_handler;
  std::shared_ptr<NotificationPoster> poster;
  std::vector<std::function<void()>> wake_handlers;
  bool wake_watched = false;
  std::vector<std::function<void()>> theme_handlers;
  bool theme_watched = false;
  // The icon's renditions as pixbufs (the windows' icon list) and the About dialog's logo.
  GList* icon_list = nullptr;
  GdkPixbuf* about_logo = nullptr;

  // Main-thread tasks queued and not yet run. Once the loop has ended they are dropped (a thread
  // waiting for one sees its promise broken) and new ones refused.
  struct Task {
    Impl* impl;
    std::function<void()> fn;
    guint source = 0;
  };
  std::mutex tasks_mu;
  bool tasks_closed = false;
  std::set<Task*> pending_tasks;
  void close_tasks() {
    std::vector<guint> sources;
    {
      std::lock_guard lock(tasks_mu);
      tasks_closed = true;
      for (Task* t : pending_tasks) sources.push_back(t->source);
      pending_tasks.clear();
    }
    for (guint s : sources) g_source_remove(s);  // its destroy notify deletes the task
  }

  Win* find(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  // ---- run events ----
  bool deliver(RunEvent::Kind kind, std::optional<std::int32_t> code = std::nullopt) {
    RunEvent ev;
    ev.kind = kind;
    ev.exit_code = code;
    ev.prevented = std::make_shared<bool>(false);
    if (handler) handler(ev);
    return *ev.prevented;
  }

  void exit_request(std::optional<std::int32_t> code) {
    if (exit_status) return;
    if (!deliver(RunEvent::Kind::ExitRequested, code)) self->exit_now(code.value_or(0));
  }

  // ---- assets ----
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto fail = [&](const std::string& why) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
    };
    if (!impl->opts.assets) return fail("no packaged assets");
    auto nonce = new_style_nonce();
    if (!nonce) return fail(nonce.error());
    auto served = serve_asset(*impl->opts.assets, path ? path : "", impl->opts.policy, *nonce);
    if (!served) return fail(served.error());
    auto* body = new std::string(std::move(served->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    // The headers given here replace the response's own, so the content type goes in them as well.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
    if (served->content_security_policy)
      soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // ---- IPC ----
  struct Pending {
    Impl* impl;
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    std::atomic<bool> answered{false};
    ~Pending() {
      // A handler that never answered must not leave the page's promise hanging for ever.
      if (!answered.exchange(true)) send(R"({"err":"no reply"})");
    }
    void send(std::string text) {
      auto* r = webkit_script_message_reply_ref(reply);
      auto* c = JSC_CONTEXT(g_object_ref(js));
      auto task = [r, c, text = std::move(text)] {
        JSCValue* v = jsc_value_new_string(c, text.c_str());
        webkit_script_message_reply_return_value(r, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(r);
        g_object_unref(c);
      };
      if (impl->self->dispatch_main(task)) return;
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    }
  };

  static gboolean on_ipc(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* win = static_cast<Win*>(data);
    auto* impl = static_cast<Impl*>(g_object_get_data(G_OBJECT(win->view), "velmoran-impl"));
    auto answer_now = [&](const std::string& text) {
      JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
    };
    if (!packaged_uri(webkit_web_view_get_uri(win->view))) {
      webkit_script_message_reply_return_error_message(reply,
                                                       "IPC is refused for pages that are not the application's own");
      return TRUE;
    }
    json msg = json::parse("null");
    if (jsc_value_is_string(value)) {
      char* text = jsc_value_to_string(value);
      msg = json::parse(text, nullptr, false);
      g_free(text);
    }
    if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
      answer_now(json{{"err", "malformed IPC message"}}.dump());
      return TRUE;
    }
    const std::string cmd = msg["cmd"].get<std::string>();
    if (cmd.rfind("plugin:", 0) == 0) {
      answer_now(impl->shell_command(*win, cmd));
      return TRUE;
    }
    auto pending = std::make_shared<Pending>();
    pending->impl = impl;
    pending->reply = webkit_script_message_reply_ref(reply);
    pending->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    IpcCall call;
    call.command = cmd;
    if (msg.contains("args") && !msg["args"].is_null())
      call.json_payload = msg["args"].dump();
    else
      call.json_payload = "{}";
    call.window_label = win->label;
    call.from_packaged_page = true;
    call.reply = [pending](IpcReply r) {
      if (pending->answered.exchange(true)) return;
      pending->send(fmt::format("{{\"{}\":{}}}", r.ok ? "ok" : "err", r.json.empty() ? "null" : r.json));
    };
    impl->self->deliver_ipc(std::move(call));
    return TRUE;
  }

  // The shell's own commands, after the calling window's grants.
  std::string shell_command(Win& win, const std::string& cmd) {
    if (!opts.granted || !opts.granted(win.label, cmd))
      return json{{"err", fmt::format("{} not allowed on window {}", cmd, win.label)}}.dump();
    if (cmd == "plugin:app|version") return json{{"ok", opts.version}}.dump();
    if (cmd == "plugin:app|name") return json{{"ok", opts.product_name}}.dump();
    if (cmd == "plugin:app|identifier") return json{{"ok", opts.identifier}}.dump();
    if (cmd == "plugin:event|listen" || cmd == "plugin:event|unlisten") return R"({"ok":null})";
    if (cmd == "plugin:window|start_dragging") {
      if (win.drag_button == 0) return json{{"err", "no pointer press to drag from"}}.dump();
      gtk_window_begin_move_drag(GTK_WINDOW(win.window), static_cast<gint>(win.drag_button),
                                 static_cast<gint>(win.drag_x), static_cast<gint>(win.drag_y), win.drag_time);
      return R"({"ok":null})";
    }
    return json{{"err", fmt::format("{} is not available on this system", cmd)}}.dump();
  }

  // ---- files dropped on a window ----
  // Files dragged in from outside (a URI list without a source widget of ours) are taken before
  // the web view sees them and reported to the pages as "drag-drop://enter", "over", "leave" and
  // "drop" {paths}; every other drag stays the web view's.
  static bool external_files(GdkDragContext* context) {
    if (gtk_drag_get_source_widget(context) != nullptr) return false;
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
      gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
      const bool uris = name && std::string_view(name) == "text/uri-list";
      g_free(name);
      if (uris) return true;
    }
    return false;
  }

  static gboolean on_drag_motion(GtkWidget* view, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    if (!external_files(context)) return FALSE;
    auto* win = static_cast<Win*>(data);
    auto* impl = static_cast<Impl*>(g_object_get_data(G_OBJECT(view), "velmoran-impl"));
    (void)impl->self->emit(win->dragging_files ? "drag-drop://over" : "drag-drop://enter", R"({"paths":[]})");
    win->dragging_files = true;
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
  }

  static void on_drag_leave(GtkWidget* view, GdkDragContext*, guint, gpointer data) {
    auto* win = static_cast<Win*>(data);
    if (!win->dragging_files) return;
    win->dragging_files = false;
    auto* impl = static_cast<Impl*>(g_object_get_data(G_OBJECT(view), "velmoran-impl"));
    (void)impl->self->emit("drag-drop://leave", R"({"paths":[]})");
  }

  static gboolean on_drag_drop(GtkWidget* view, GdkDragContext* context, gint, gint, guint time, gpointer) {
    if (!external_files(context)) return FALSE;
    gtk_drag_get_data(view, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
  }

  static void on_drag_data_received(GtkWidget* view, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                                    guint, guint time, gpointer data) {
    if (!external_files(context)) return;
    g_signal_stop_emission_by_name(view, "drag-data-received");
    auto* win = static_cast<Win*>(data);
    win->dragging_files = false;
    json paths = json::array();
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
      for (gchar** u = uris; *u; ++u) {
        if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
          paths.push_back(file);
          g_free(file);
        }
      }
      g_strfreev(uris);
    }
    gtk_drag_finish(context, TRUE, FALSE, time);
    auto* impl = static_cast<Impl*>(g_object_get_data(G_OBJECT(view), "velmoran-impl"));
    (void)impl->self->emit("drag-drop://drop", json{{"paths", std::move(paths)}}.dump());
  }

  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* win = static_cast<Win*>(data);
    win->drag_button = event->button;
    win->drag_x = event->x_root;
    win->drag_y = event->y_root;
    win->drag_time = event->time;
    return FALSE;
  }

  // ---- navigation ----
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && packaged_uri(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    const std::string_view u = uri ? uri : "";
    if (webkit_navigation_action_is_user_gesture(action) && (u.rfind("https://", 0) == 0 || u.rfind("http://", 0) == 0))
      g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
    return TRUE;
  }

  // ---- windows ----
  void apply_background(Win& w) {
    if (!w.background) return;
    const Rgba c = *w.background;
    const std::string css = fmt::format("window.velmoran-window {{ background-color: rgba({},{},{},{:.3f}); }}", c.r,
                                        c.g, c.b, c.a / 255.0);
    gtk_css_provider_load_from_data(w.css, css.c_str(), -1, nullptr);
    GdkRGBA rgba = gdk_colour(c);
    webkit_web_view_set_background_color(w.view, &rgba);
  }

  // The user asks to close a window: the window-event handler may keep it (and hide it instead).
  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    for (auto& [label, w] : impl->windows)
      if (w->window == widget) return impl->self->deliver_window_event(label, WindowEvent::Kind::CloseRequested);
    return FALSE;
  }

  static void on_destroy(GtkWidget* widget, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    std::optional<std::string> gone;
    for (auto it = impl->windows.begin(); it != impl->windows.end(); ++it) {
      if (it->second->window != widget) continue;
      first_page_done(*it->second);
      g_object_unref(it->second->css);
      gone = it->first;
      std::erase(impl->deferred_show, it->first);
      impl->windows.erase(it);
      break;
    }
    if (gone) impl->self->deliver_window_event(*gone, WindowEvent::Kind::Destroyed);
    if (impl->windows.empty() && impl->loop_running) impl->exit_request(std::nullopt);
  }

  static MonitorInfo monitor_info(GdkMonitor* monitor) {
    GdkRectangle g;
    gdk_monitor_get_geometry(monitor, &g);
    const double scale = gdk_monitor_get_scale_factor(monitor);
    return MonitorInfo{g.x * scale, g.y * scale, g.width * scale, g.height * scale, scale};
  }

  void evaluate(Win& w, const std::string& script) {
    if (!packaged_uri(webkit_web_view_get_uri(w.view))) return;
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  static void page_replaced(Impl* impl, WebKitWebView* view) {
    for (auto& [label, w] : impl->windows) {
      if (w->view != view) continue;
      const std::string name = label;  // the handler may change the window table
      impl->self->deliver_window_event(name, WindowEvent::Kind::PageReplaced);
      return;
    }
  }
  // The window's first page is done: whatever waited for it runs (main thread).
  static void first_page_done(Win& w) {
    w.first_page_done = true;
    auto waiting = std::move(w.after_first_page);
    for (auto& then : waiting) then();
  }
  static void first_page_done(Impl* impl, WebKitWebView* view) {
    for (auto& [label, w] : impl->windows)
      if (w->view == view) return first_page_done(*w);
  }
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED) page_replaced(static_cast<Impl*>(data), view);
    if (event == WEBKIT_LOAD_FINISHED) first_page_done(static_cast<Impl*>(data), view);
  }
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    // The page goes with its web process; the reason is the first thing to know when a window turned
    // blank (or an automated session ended) on its own.
    log::warn("web process of a window ended: {}", reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                                                   : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                                       ? "exceeded its memory limit"
                                                       : "terminated by the application");
    first_page_done(static_cast<Impl*>(data), view);
    page_replaced(static_cast<Impl*>(data), view);
  }

  static void on_view_close(WebKitWebView* view, gpointer) {
    gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(view)));
  }

  void build_menubar(Win& w) {
    if (w.menubar) {
      gtk_widget_destroy(w.menubar);
      w.menubar = nullptr;
    }
    w.menus.clear();  // destroyed with the items they were attached to
    if (menu.empty() || w.label != "main") return;
    w.menubar = gtk_menu_bar_new();
    for (const auto& top : menu) {
      GtkWidget* item = gtk_menu_item_new_with_label(top.label.c_str());
      GtkWidget* sub = gtk_menu_new();
      w.menus.push_back(sub);
      gtk_menu_set_accel_group(GTK_MENU(sub), w.accel);
      for (const auto& it : top.items)
        if (GtkWidget* child = menu_item(w, it)) gtk_menu_shell_append(GTK_MENU_SHELL(sub), child);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
      gtk_widget_set_sensitive(item, top.enabled);
      gtk_menu_shell_append(GTK_MENU_SHELL(w.menubar), item);
    }
    gtk_box_pack_start(GTK_BOX(w.box), w.menubar, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(w.box), w.menubar, 0);
    gtk_widget_show_all(w.menubar);
    apply_appearance(w);
  }

  bool shows_dark(const Win& w) const { return w.appearance ? *w.appearance == Theme::Dark : system_prefers_dark(); }

  // The window's widgets take the light or dark chrome of its appearance.
  void apply_appearance(Win& w) {
    const bool dark = shows_dark(w);
    if (w.menubar) set_chrome_class(w.menubar, dark);
    for (GtkWidget* menu : w.menus) {
      set_chrome_class(menu, dark);
      if (GtkWidget* popup = gtk_widget_get_toplevel(menu); popup && popup != menu) set_chrome_class(popup, dark);
    }
  }

  struct RoleInfo {
    const char* role;
    const char* label;
    const char* accel;
    bool bound;  // false: shown only, the web view keeps the keys (editing)
  };
  static const RoleInfo* role_info(const std::string& role) {
    static const RoleInfo kRoles[] = {
        {"about", "About", "", true},
        {"hide", "Hide", "CmdOrControl+H", true},
        {"quit", "Quit", "CmdOrControl+Q", true},
        {"undo", "Undo", "CmdOrControl+Z", false},
        {"redo", "Redo", "CmdOrControl+Shift+Z", false},
        {"cut", "Cut", "CmdOrControl+X", false},
        {"copy", "Copy", "CmdOrControl+C", false},
        {"paste", "Paste", "CmdOrControl+V", false},
        {"select_all", "Select All", "CmdOrControl+A", false},
        {"minimize", "Minimize", "CmdOrControl+M", true},
        {"maximize", "Zoom", "", true},
        {"close_window", "Close Window", "CmdOrControl+W", true},
    };
    for (const auto& r : kRoles)
      if (role == r.role) return &r;
    return nullptr;  // services, hide_others: nothing of the kind on this system
  }

  GtkWidget* menu_item(Win& w, const MenuItem& spec) {
    switch (spec.kind) {
      case MenuItem::Kind::Separator: return gtk_separator_menu_item_new();
      case MenuItem::Kind::Submenu: return nullptr;
      case MenuItem::Kind::Custom: {
        GtkWidget* item = gtk_menu_item_new_with_label(spec.label.c_str());
        gtk_widget_set_sensitive(item, spec.enabled);
        if (auto acc = parse_accelerator(spec.accelerator))
          gtk_widget_add_accelerator(item, "activate", w.accel, acc->first, acc->second, GTK_ACCEL_VISIBLE);
        g_object_set_data_full(G_OBJECT(item), "velmoran-id", g_strdup(spec.id.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(on_custom), this);
        return item;
      }
      case MenuItem::Kind::Predefined: break;
    }
    const RoleInfo* info = role_info(spec.id);
    if (!info) return nullptr;
    std::string label = spec.label.empty() ? info->label : spec.label;
    if (spec.id == "about" && spec.label.empty()) label = fmt::format("About {}", opts.product_name);
    if (spec.id == "quit" && spec.label.empty()) label = fmt::format("Quit {}", opts.product_name);
    if (spec.id == "hide" && spec.label.empty()) label = fmt::format("Hide {}", opts.product_name);
    GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
    if (auto acc = parse_accelerator(info->accel)) {
      if (info->bound) {
        gtk_widget_add_accelerator(item, "activate", w.accel, acc->first, acc->second, GTK_ACCEL_VISIBLE);
      } else {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
        if (GTK_IS_ACCEL_LABEL(child)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), acc->first, acc->second);
      }
    }
    g_object_set_data_full(G_OBJECT(item), "velmoran-role", g_strdup(spec.id.c_str()), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(on_role), this);
    return item;
  }

  static void on_custom(GtkMenuItem* item, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const std::string id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "velmoran-id"));
    if (impl->menu_handler) impl->menu_handler(id);
  }

  static void on_role(GtkMenuItem* item, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const std::string role = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "velmoran-role"));
    Win* w = impl->find("main");
    auto edit = [&](const char* command) {
      if (w) webkit_web_view_execute_editing_command(w->view, command);
    };
    if (role == "quit")
      impl->self->request_terminate();
    else if (role == "about")
      impl->about(w);
    else if (role == "hide") {
      for (auto& [_, win] : impl->windows) gtk_widget_hide(win->window);
    } else if (role == "minimize" && w)
      gtk_window_iconify(GTK_WINDOW(w->window));
    else if (role == "maximize" && w) {
      if (gtk_window_is_maximized(GTK_WINDOW(w->window)))
        gtk_window_unmaximize(GTK_WINDOW(w->window));
      else
        gtk_window_maximize(GTK_WINDOW(w->window));
    } else if (role == "close_window" && w) {
      // As the window's close button: the window-event handler may keep the window.
      if (!impl->self->deliver_window_event("main", WindowEvent::Kind::CloseRequested)) gtk_widget_destroy(w->window);
    } else if (role == "undo")
      edit(WEBKIT_EDITING_COMMAND_UNDO);
    else if (role == "redo")
      edit(WEBKIT_EDITING_COMMAND_REDO);
    else if (role == "cut")
      edit(WEBKIT_EDITING_COMMAND_CUT);
    else if (role == "copy")
      edit(WEBKIT_EDITING_COMMAND_COPY);
    else if (role == "paste")
      edit(WEBKIT_EDITING_COMMAND_PASTE);
    else if (role == "select_all")
      edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
  }

  void about(Win* w) {
    GtkWidget* dialog = gtk_about_dialog_new();
    gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dialog), opts.product_name.c_str());
    gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(dialog), opts.version.c_str());
    // 128 points: on a display of two or more device pixels per point the icon theme's larger
    // rendition (installed by the desktop registration) stays sharp.
    const int scale = w ? gtk_widget_get_scale_factor(w->window) : 1;
    if (scale > 1 && gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), xdg::kIconName))
      gtk_about_dialog_set_logo_icon_name(GTK_ABOUT_DIALOG(dialog), xdg::kIconName);
    else if (about_logo)
      gtk_about_dialog_set_logo(GTK_ABOUT_DIALOG(dialog), about_logo);
    if (w) gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(w->window));
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
  }

  // ---- automation ----
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, impl->opts.automation_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(impl->opts.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), impl);
  }

  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (Win* w = impl->find("main")) return w->view;
    return impl->windows.empty() ? nullptr : impl->windows.begin()->second->view;
  }

  // ---- main-thread helpers ----
  template <class F>
  auto on_main(F&& f) -> decltype(f()) {
    using R = decltype(f());
    auto answer = call_on_main(*self, std::forward<F>(f));
    // A loop that refused or dropped the task: the call did nothing.
    if constexpr (std::is_void_v<R>)
      return;
    else
      return answer ? std::move(*answer) : R{};
  }
};

std::expected<void, std::string> GtkShell::init_toolkit() {
  // The views paint without compositing, so this process never draws with GL; yet the web context
  // opens an EGL display when it is created, and without a GPU the software driver brings its
  // compiler along (about 20 MB resident). With no EGL vendor to load, the context goes on without
  // one; the constructor puts the variable back once the context exists. Set here, while the
  // process has a single thread; a value the user set wins.
  egl_vendors_hidden = g_getenv(kEglVendorsVariable) == nullptr;
  if (egl_vendors_hidden) g_setenv(kEglVendorsVariable, "/dev/null", TRUE);
  // GDK on X11 asks GLX for its visuals at start, which loads the same software driver and compiler
  // (about 50 MB resident); no widget of ours draws with GL. GDK reads the switch once, in the
  // initialisation below; the web and tray processes that inherit it do not draw with GDK's GL either.
  g_setenv("GDK_GL", "disable", FALSE);
  // The pages' script heap is a few MB: one marker thread collects it, where the default starts one
  // per core at every collection and lets them go again once idle.
  g_setenv("JSC_numberOfGCMarkers", "1", FALSE);
  // The pages run short bursts of script (a command's answer, a feed's sample), never long hot
  // loops: the baseline compiler serves them, and the optimising tiers only cost compiles on worker
  // threads (started and ended again for each one) and the memory of their code, about 0.15 % of a
  // core and 9 MB in an idle window.
  g_setenv("JSC_useDFGJIT", "false", FALSE);
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
  return {};
}

GtkShell::GtkShell(GtkShellOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->opts = std::move(options);
  impl_->main_id = std::this_thread::get_id();
  const std::string data_dir = impl_->opts.web_data_dir.string();
  const std::string cache_dir = (impl_->opts.web_data_dir / "cache").string();
  // WebKit's processes give back caches under the machine's memory pressure only. The pages are
  // packaged and small: a limit of the application's own, measured once a minute, lets the web and
  // network processes drop what they do not need. Set before the data manager and the context
  // exist, as WebKit asks. WebKit's monitor of the machine's memory, in this process, stays on:
  // its switch (WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR) also stops these handlers in the web and
  // network processes, limit and all, while the monitor costs about 30 ms of CPU a minute.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebMemoryLimitMb);
  webkit_memory_pressure_settings_set_poll_interval(pressure, kWebMemoryPollSeconds);
  webkit_website_data_manager_set_memory_pressure_settings(pressure);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                   "base-cache-directory", cache_dir.c_str(), nullptr);
  impl_->context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                   "memory-pressure-settings", pressure, nullptr));
  // The context has looked for its EGL display (see init_toolkit); the web processes, started
  // later, inherit the environment and need a display of their own: a web process that finds no
  // EGL vendor ends at once ("Could not create default EGL display"), even painting without
  // compositing, and no setting or switch of this WebKit spares it the display.
  if (egl_vendors_hidden) g_unsetenv(kEglVendorsVariable);
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(data);
  // Every page is packaged: nothing is worth keeping in the memory and disk caches of a browser.
  webkit_web_context_set_cache_model(impl_->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(impl_->context, kPageScheme, &Impl::on_scheme_request, impl_.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
  if (impl_->opts.automation) {
    webkit_web_context_set_automation_allowed(impl_->context, TRUE);
    g_signal_connect(impl_->context, "automation-started", G_CALLBACK(&Impl::on_automation_started), impl_.get());
  }
  // The icon: every window's icon list, and the About dialog's logo.
  for (const auto& icon : impl_->opts.icons) {
    GdkPixbuf* pixbuf = pixbuf_of_png(icon.png);
    if (!pixbuf) continue;
    impl_->icon_list = g_list_append(impl_->icon_list, pixbuf);
    if (icon.size == 128) impl_->about_logo = pixbuf;
  }
  if (impl_->icon_list) gtk_window_set_default_icon_list(impl_->icon_list);
  GtkCssProvider* chrome = gtk_css_provider_new();
  gtk_css_provider_load_from_data(chrome, kChromeCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(chrome),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(chrome);
  // The system's requests to end the application: interrupt, termination, and the hang-up that ends
  // the session.
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    g_unix_signal_add(
        sig,
        +[](gpointer data) -> gboolean {
          static_cast<GtkShell*>(data)->request_terminate();
          return G_SOURCE_CONTINUE;
        },
        this);
}

GtkShell::~GtkShell() {
  if (impl_->icon_list) g_list_free_full(impl_->icon_list, g_object_unref);
}

bool GtkShell::has_window(const std::string& label) {
  return impl_->on_main([&] { return impl_->find(label) != nullptr; });
}

std::vector<std::string> GtkShell::window_labels() {
  return impl_->on_main([&] {
    std::vector<std::string> out;
    for (const auto& [label, _] : impl_->windows) out.push_back(label);
    return out;
  });
}

std::expected<void, std::string> GtkShell::create_window(const WindowSpec& spec) {
  return impl_->on_main([&]() -> std::expected<void, std::string> {
    if (impl_->find(spec.label)) return std::unexpected(fmt::format("a window labelled {} exists already", spec.label));
    auto w = std::make_unique<Impl::Win>();
    w->label = spec.label;
    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(w->window);
    gtk_window_set_title(window, spec.title.c_str());
    gtk_window_set_default_size(window, static_cast<gint>(spec.width), static_cast<gint>(spec.height));
    if (spec.min_width > 0 || spec.min_height > 0) {
      GdkGeometry hints{};
      hints.min_width = static_cast<gint>(spec.min_width);
      hints.min_height = static_cast<gint>(spec.min_height);
      gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (spec.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(window, spec.resizable);
    gtk_window_set_decorated(window, spec.decorations);
    gtk_window_set_keep_above(window, spec.always_on_top);
    if (!spec.focusable) {
      gtk_window_set_accept_focus(window, FALSE);
      gtk_window_set_focus_on_map(window, FALSE);
    }
    if (spec.transparent) {
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w->window)))
        gtk_widget_set_visual(w->window, rgba);
      gtk_widget_set_app_paintable(w->window, TRUE);
    }
    gtk_style_context_add_class(gtk_widget_get_style_context(w->window), "velmoran-window");
    w->css = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(w->window), GTK_STYLE_PROVIDER(w->css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    w->accel = gtk_accel_group_new();
    gtk_window_add_accel_group(window, w->accel);
    g_object_unref(w->accel);
    w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(w->window), w->box);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kIpcHandlerName, nullptr);
    g_signal_connect(content, fmt::format("script-message-with-reply-received::{}", kIpcHandlerName).c_str(),
                     G_CALLBACK(&Impl::on_ipc), w.get());
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    // The pages are small and mostly still: painted by the web process itself they look the same,
    // while compositing on the GPU (or, without one, on Mesa's software renderer) kept about 100 MB
    // of buffers and the GL stack alive in the web process of an idle window.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#ifdef VELMORAN_RELEASE
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context, "user-content-manager",
                                           content, "settings", settings, "is-controlled-by-automation",
                                           impl_->opts.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_set_data(G_OBJECT(w->view), "velmoran-impl", impl_.get());
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), nullptr);
    g_signal_connect(w->view, "close", G_CALLBACK(&Impl::on_view_close), nullptr);
    g_signal_connect(w->view, "button-press-event", G_CALLBACK(&Impl::on_button_press), w.get());
    g_signal_connect(w->view, "load-changed", G_CALLBACK(&Impl::on_load_changed), impl_.get());
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated), impl_.get());
    g_signal_connect(w->view, "drag-motion", G_CALLBACK(&Impl::on_drag_motion), w.get());
    g_signal_connect(w->view, "drag-leave", G_CALLBACK(&Impl::on_drag_leave), w.get());
    g_signal_connect(w->view, "drag-drop", G_CALLBACK(&Impl::on_drag_drop), w.get());
    g_signal_connect(w->view, "drag-data-received", G_CALLBACK(&Impl::on_drag_data_received), w.get());
    gtk_box_pack_end(GTK_BOX(w->box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
    w->background = spec.background;
    if (spec.transparent) {
      const GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(w->view, &clear);
    } else {
      impl_->apply_background(*w);
    }
    g_signal_connect(w->window, "delete-event", G_CALLBACK(&Impl::on_delete), impl_.get());
    g_signal_connect(w->window, "destroy", G_CALLBACK(&Impl::on_destroy), impl_.get());

    Impl::Win* raw = w.get();
    impl_->windows.emplace(spec.label, std::move(w));
    impl_->build_menubar(*raw);
    std::string path = spec.url;
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    webkit_web_view_load_uri(raw->view, fmt::format("{}/{}", kPageOrigin, path).c_str());
    gtk_widget_show_all(raw->box);
    if (spec.visible) {
      // Until setup has finished the main thread may be held (the instance lock can wait for a core
      // guard's recovery): a window shown now would not answer, so it appears once setup is done.
      if (impl_->setup_done)
        gtk_window_present(window);
      else
        impl_->deferred_show.push_back(spec.label);
    }
    return {};
  });
}

bool GtkShell::after_first_page(const std::string& label, std::function<void()> then) {
  // A page that never finishes does not hold back what waits for it for longer than this.
  constexpr guint kFirstPageWaitSeconds = 10;
  return impl_->on_main([&] {
    Impl::Win* w = impl_->find(label);
    if (!w || w->first_page_done) return false;
    const bool shown = gtk_widget_get_visible(w->window) ||
                       std::ranges::find(impl_->deferred_show, label) != impl_->deferred_show.end();
    if (!shown) return false;
    w->after_first_page.push_back(std::move(then));
    struct Wait {
      Impl* impl;
      std::string label;
    };
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, kFirstPageWaitSeconds,
        +[](gpointer data) -> gboolean {
          auto* wait = static_cast<Wait*>(data);
          if (Impl::Win* win = wait->impl->find(wait->label); win && !win->after_first_page.empty())
            Impl::first_page_done(*win);
          return G_SOURCE_REMOVE;
        },
        new Wait{impl_.get(), label}, +[](gpointer data) { delete static_cast<Wait*>(data); });
    return true;
  });
}

std::expected<void, std::string> GtkShell::show_window(const std::string& label) {
  return impl_->on_main([&]() -> std::expected<void, std::string> {
    Impl::Win* w = impl_->find(label);
    if (!w) return std::unexpected(missing_window(label));
    if (!impl_->setup_done) {
      impl_->deferred_show.push_back(label);
      return {};
    }
    gtk_window_deiconify(GTK_WINDOW(w->window));
    gtk_widget_show(w->window);
    gtk_window_present(GTK_WINDOW(w->window));
    return {};
  });
}

std::expected<void, std::string> GtkShell::hide_window(const std::string& label) {
  return impl_->on_main([&]() -> std::expected<void, std::string> {
    Impl::Win* w = impl_->find(label);
    if (!w) return std::unexpected(missing_window(label));
    std::erase(impl_->deferred_show, label);
    gtk_widget_hide(w->window);
    return {};
  });
}

std::expected<void, std::string> GtkShell::close_window(const std::string& label) {
  return impl_->on_main([&]() -> std::expected<void, std::string> {
    Impl::Win* w = impl_->find(label);
    if (!w) return std::unexpected(missing_window(label));
    std::erase(impl_->deferred_show, label);
    gtk_widget_destroy(w->window);
    return {};
  });
}

std::expected<void, std::string> GtkShell::set_window_size(const std::string& label, double width, double height) {
  return impl_->on_main([&]() -> std::expected<void, std::string> {
    Impl::Win* w = impl_->find(label);
    if (!w) return std::unexpected(missing_window(label));
    gtk_window_resize(GTK_WINDOW(w->window), static_cast<gint>(width), static_cast<gint>(height));
    return {};
  });
}

std::expected<void, std::string> GtkShell::set_background(const std::string& label, Rgba colour) {
  return impl_->on_main([&]() -> std::expected<void, std::string> {
    Impl::Win* w = impl_->find(label);
    if (!w) return std::unexpected(missing_window(label));
    w->background = colour;
    impl_->apply_background(*w);
    return {};
  });
}

std::optional<Theme> GtkShell::window_theme(const std::string& label) {
  return impl_->on_main([&]() -> std::optional<Theme> {
    Impl::Win* w = impl_->find(label);
    if (!w) return std::nullopt;
    return impl_->shows_dark(*w) ? Theme::Dark : Theme::Light;
  });
}

std::expected<void, std::string> GtkShell::set_window_appearance(const std::string& label,
                                                                 std::optional<Theme> appearance) {
  return impl_->on_main([&]() -> std::expected<void, std::string> {
    Impl::Win* w = impl_->find(label);
    if (!w) return std::unexpected(missing_window(label));
    w->appearance = appearance;
    impl_->apply_appearance(*w);
    return {};
  });
}

void GtkShell::watch_system_theme(std::function<void()> on_change) {
  impl_->on_main([&] {
    impl_->theme_handlers.push_back(std::move(on_change));
    if (impl_->theme_watched) return;
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return;
    impl_->theme_watched = true;
    auto changed = +[](GObject*, GParamSpec*, gpointer data) {
      auto* impl = static_cast<Impl*>(data);
      // The windows that follow the system take its new variant first, then the watchers recolour.
      for (auto& [_, w] : impl->windows)
        if (!w->appearance) impl->apply_appearance(*w);
      auto handlers = impl->theme_handlers;
      for (auto& handler : handlers) handler();
    };
    g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(changed), impl_.get());
    g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(changed), impl_.get());
  });
}

std::optional<double> GtkShell::monitor_logical_height(const std::string& label) {
  return impl_->on_main([&]() -> std::optional<double> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* monitor = nullptr;
    Impl::Win* w = impl_->find(label);
    if (w && gtk_widget_get_window(w->window))
      monitor = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(w->window));
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    return static_cast<double>(geometry.height);
  });
}

std::expected<void, std::string> GtkShell::set_activation_policy(ActivationPolicy policy) {
  // Without a dock the nearest thing is whether the windows are listed by the task bar.
  return impl_->on_main([&]() -> std::expected<void, std::string> {
    for (auto& [_, w] : impl_->windows)
      gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w->window), policy == ActivationPolicy::Accessory);
    return {};
  });
}

std::expected<void, std::string> GtkShell::emit(const std::string& event, const std::string& json_payload) {
  const std::string script =
      fmt::format("window.__velmoranEmit&&window.__velmoranEmit({},{})", json(event).dump(), json(json_payload).dump());
  return dispatch_main([impl = impl_.get(), script] {
    for (auto& [_, w] : impl->windows) impl->evaluate(*w, script);
  });
}

std::expected<void, std::string> GtkShell::emit_to(const std::string& label, const std::string& event,
                                                   const std::string& json_payload) {
  const std::string script =
      fmt::format("window.__velmoranEmit&&window.__velmoranEmit({},{})", json(event).dump(), json(json_payload).dump());
  return dispatch_main([impl = impl_.get(), label, script] {
    if (Impl::Win* w = impl->find(label)) impl->evaluate(*w, script);
  });
}

std::expected<bool, std::string> GtkShell::window_visible(const std::string& label) {
  return impl_->on_main([&]() -> std::expected<bool, std::string> {
    Impl::Win* w = impl_->find(label);
    if (!w) return std::unexpected(missing_window(label));
    return static_cast<bool>(gtk_widget_get_visible(w->window));
  });
}

std::expected<bool, std::string> GtkShell::window_minimized(const std::string& label) {
  return impl_->on_main([&]() -> std::expected<bool, std::string> {
    Impl::Win* w = impl_->find(label);
    if (!w) return std::unexpected(missing_window(label));
    GdkWindow* gw = gtk_widget_get_window(w->window);
    return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}

std::optional<WindowSize> GtkShell::window_inner_size(const std::string& label) {
  return impl_->on_main([&]() -> std::optional<WindowSize> {
    Impl::Win* w = impl_->find(label);
    if (!w) return std::nullopt;
    gint width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
    const double scale = gtk_widget_get_scale_factor(w->window);
    return WindowSize{width * scale, height * scale, scale};
  });
}

std::expected<void, std::string> GtkShell::set_window_position(const std::string& label, double x, double y) {
  return impl_->on_main([&]() -> std::expected<void, std::string> {
    Impl::Win* w = impl_->find(label);
    if (!w) return std::unexpected(missing_window(label));
    const double scale = gtk_widget_get_scale_factor(w->window);
    gtk_window_move(GTK_WINDOW(w->window), static_cast<gint>(x / scale), static_cast<gint>(y / scale));
    return {};
  });
}

std::expected<void, std::string> GtkShell::show_window_inactive(const std::string& label) {
  return impl_->on_main([&]() -> std::expected<void, std::string> {
    Impl::Win* w = impl_->find(label);
    if (!w) return std::unexpected(missing_window(label));
    if (!impl_->setup_done) return {};
    GtkWindow* window = GTK_WINDOW(w->window);
    const gboolean focus_on_map = gtk_window_get_focus_on_map(window);
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_widget_show(w->window);
    gtk_window_set_focus_on_map(window, focus_on_map);
    if (GdkWindow* gw = gtk_widget_get_window(w->window)) gdk_window_raise(gw);
    return {};
  });
}

std::optional<MonitorInfo> GtkShell::pointer_monitor() {
  return impl_->on_main([&]() -> std::optional<MonitorInfo> {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
    if (!monitor) return std::nullopt;
    return Impl::monitor_info(monitor);
  });
}

std::optional<MonitorInfo> GtkShell::primary_monitor() {
  return impl_->on_main([&]() -> std::optional<MonitorInfo> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    return Impl::monitor_info(monitor);
  });
}

std::expected<void, std::string> GtkShell::dispatch_main(std::function<void()> task) {
  std::lock_guard lock(impl_->tasks_mu);
  if (impl_->tasks_closed) return std::unexpected("the main thread no longer accepts tasks");
  auto* t = new Impl::Task{impl_.get(), std::move(task)};
  t->source = g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto* t = static_cast<Impl::Task*>(data);
        {
          std::lock_guard lock(t->impl->tasks_mu);
          t->impl->pending_tasks.erase(t);
        }
        t->fn();
        return G_SOURCE_REMOVE;
      },
      t, +[](gpointer data) { delete static_cast<Impl::Task*>(data); });
  impl_->pending_tasks.insert(t);
  return {};
}

bool GtkShell::on_main_thread() { return std::this_thread::get_id() == impl_->main_id; }

std::expected<int, std::string> GtkShell::run(RunHandler handler) {
  impl_->handler = std::move(handler);
  std::optional<std::string> setup_error;
  auto first = [this, &setup_error] {
    if (setup_hook_) {
      if (auto r = setup_hook_(); !r) {
        setup_error = r.error();
        gtk_main_quit();
        return;
      }
    }
    impl_->setup_done = true;
    auto deferred = std::move(impl_->deferred_show);
    for (const auto& label : deferred)
      if (Impl::Win* w = impl_->find(label)) gtk_window_present(GTK_WINDOW(w->window));
    impl_->deliver(RunEvent::Kind::Ready);
  };
  (void)dispatch_main(first);  // the loop has not run yet: it takes the task
  impl_->loop_running = true;
  if (!impl_->exit_status) gtk_main();
  impl_->loop_running = false;
  impl_->close_tasks();
  if (setup_error) return std::unexpected(*setup_error);
  impl_->deliver(RunEvent::Kind::Exit);
  return impl_->exit_status.value_or(0);
}

void GtkShell::request_exit(std::optional<std::int32_t> code) {
  // A loop that no longer takes tasks has ended already: there is nothing left to ask to exit.
  (void)dispatch_main([this, code] { impl_->exit_request(code); });
}

void GtkShell::exit_now(int status) {
  // As for request_exit: a loop that takes no more tasks has ended.
  (void)dispatch_main([this, status] {
    if (impl_->exit_status) return;
    impl_->exit_status = status;
    if (impl_->loop_running) gtk_main_quit();
  });
}

std::expected<void, std::string> GtkShell::set_terminate_handler(std::function<TerminateReply()> handler) {
  impl_->terminate_handler = std::move(handler);
  return {};
}

void GtkShell::request_terminate() {
  if (!impl_->terminate_handler) return impl_->exit_request(std::nullopt);
  switch (impl_->terminate_handler()) {
    case TerminateReply::Now: exit_now(0); break;
    case TerminateReply::Cancel:
    case TerminateReply::Later: break;
  }
}

void GtkShell::answer_terminate(bool terminate) {
  if (terminate) exit_now(0);
}

std::expected<void, std::string> GtkShell::set_clipboard_text(const std::string& text) {
  const bool set = impl_->on_main([&] {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return false;
    GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    // Handed to a clipboard manager, where one runs, so that the text outlives the application.
    gtk_clipboard_store(clipboard);
    return true;
  });
  if (!set) return std::unexpected(std::string("clipboard unavailable"));
  return {};
}

void GtkShell::alert(AlertLevel level, const std::string& title, const std::string& message) {
  impl_->on_main([&] {
    const GtkMessageType type = level == AlertLevel::Error     ? GTK_MESSAGE_ERROR
                                : level == AlertLevel::Warning ? GTK_MESSAGE_WARNING
                                                               : GTK_MESSAGE_INFO;
    Impl::Win* w = impl_->find("main");
    GtkWidget* dialog = gtk_message_dialog_new(w ? GTK_WINDOW(w->window) : nullptr, GTK_DIALOG_MODAL, type,
                                               GTK_BUTTONS_OK, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
  });
}

std::optional<std::string> GtkShell::ask(const std::string& title, const std::string& message,
                                         const std::string& confirm, const std::string& cancel) {
  return impl_->on_main([&]() -> std::optional<std::string> {
    Impl::Win* w = impl_->find("main");
    GtkWidget* dialog = gtk_message_dialog_new(w ? GTK_WINDOW(w->window) : nullptr, GTK_DIALOG_MODAL,
                                               GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), confirm.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    if (response == GTK_RESPONSE_ACCEPT) return confirm;
    if (response == GTK_RESPONSE_CANCEL) return cancel;
    return std::nullopt;
  });
}

namespace {

std::optional<std::filesystem::path> run_chooser(GtkWindow* parent, GtkFileChooserAction action,
                                                 const std::string& title, const std::string& default_name,
                                                 const std::vector<FileFilter>& filters) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (!default_name.empty()) gtk_file_chooser_set_current_name(fc, default_name.c_str());
  }
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, fmt::format("*.{}", ext).c_str());
    gtk_file_chooser_add_filter(fc, filter);
  }
  std::optional<std::filesystem::path> out;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(fc)) {
      out = std::filesystem::path(name);
      g_free(name);
    }
  }
  g_object_unref(chooser);
  return out;
}

}  // namespace

std::optional<std::filesystem::path> GtkShell::open_file_dialog(const std::string& title,
                                                                const std::vector<FileFilter>& filters) {
  return impl_->on_main([&] {
    Impl::Win* w = impl_->find("main");
    return run_chooser(w ? GTK_WINDOW(w->window) : nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, title, {}, filters);
  });
}

std::optional<std::filesystem::path> GtkShell::save_file_dialog(const std::string& title,
                                                                const std::string& default_name,
                                                                const std::vector<FileFilter>& filters) {
  return impl_->on_main([&] {
    Impl::Win* w = impl_->find("main");
    return run_chooser(w ? GTK_WINDOW(w->window) : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, title, default_name, filters);
  });
}

std::expected<void, std::string> GtkShell::set_app_menu(std::vector<MenuItem> items,
                                                        std::function<void(const std::string& id)> on_item) {
  return impl_->on_main([&]() -> std::expected<void, std::string> {
    impl_->menu = std::move(items);
    impl_->menu_handler = std::move(on_item);
    for (auto& [_, w] : impl_->windows) impl_->build_menubar(*w);
    return {};
  });
}

std::expected<bool, std::string> GtkShell::autostart_enabled() { return xdg::autostart_enabled(); }

std::expected<void, std::string> GtkShell::set_autostart(bool enabled) {
  const std::filesystem::path program = xdg::current_executable();
  if (program.empty()) return std::unexpected("the program's own path is unknown");
  return xdg::set_autostart(program, enabled);
}

std::expected<std::unique_ptr<StatusItem>, std::string> GtkShell::create_status_item() {
  return make_appindicator_status_item();
}

std::shared_ptr<NotificationPoster> GtkShell::notification_poster() {
  return impl_->on_main([&] {
    if (!impl_->poster) impl_->poster = make_desktop_notification_poster(impl_->opts.product_name);
    return impl_->poster;
  });
}

namespace {

void on_prepare_for_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                          gpointer data) {
  gboolean going_to_sleep = TRUE;
  g_variant_get(params, "(b)", &going_to_sleep);
  if (going_to_sleep) return;
  for (auto& handler : *static_cast<std::vector<std::function<void()>>*>(data)) handler();
}

}  // namespace

void GtkShell::watch_system_wake(std::function<void()> on_wake) {
  impl_->on_main([&] {
    impl_->wake_handlers.push_back(std::move(on_wake));
    if (impl_->wake_watched) return;
    impl_->wake_watched = true;
    // The system bus may be missing (containers, test machines): then no wake is ever reported.
    g_bus_get(
        G_BUS_TYPE_SYSTEM, nullptr,
        +[](GObject*, GAsyncResult* result, gpointer data) {
          GDBusConnection* bus = g_bus_get_finish(result, nullptr);
          if (!bus) return;
          g_dbus_connection_signal_subscribe(bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager",
                                             "PrepareForSleep", "/org/freedesktop/login1", nullptr,
                                             G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_sleep, data, nullptr);
          // The connection stays referenced for the life of the process, like the subscription.
        },
        &impl_->wake_handlers);
  });
}

}  // namespace velmoran::platform

/*
 * Writes the per-user desktop integration files: an autostart entry, a URL handler entry with its
 * default-handler lines, and themed icons. The public functions first resolve the config or data
 * folder from the environment, then build the full text of a file and hand it to one shared
 * writer, which skips the write when the content already matches. No state is held between calls,
 * so what is on disk is the only record, and repeating a call with the same input is harmless.
 * Failures come back as readable strings.
 */
#include "app/platform/shell/gtk/xdg.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "app/platform/process/process.h"
#include "core/fs/file_ops.h"

namespace velmoran::platform::xdg {

namespace fs = std::filesystem;

namespace {

// A relative or empty variable counts as unset: with XDG_CONFIG_HOME=conf and HOME=/home/u the
// result is /home/u/.config. HOME is only examined when the variable is unusable.
[[nodiscard]] std::expected<fs::path, std::string> xdg_dir(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var); v && *v == '/') return fs::path(v);
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return std::unexpected("HOME is unset or not absolute");
  return fs::path(home) / fallback;
}

// An entry of ours is a few hundred bytes: a larger file in its place is not read whole (and reads
// as empty).
std::string read_file(const fs::path& path) {
  auto text = core::fs::read_file_at_most(path, 64 * 1024);
  return text ? std::move(*text) : std::string();
}

// Replaces the file atomically; unchanged files are kept. What an earlier write of it left when it
// was killed halfway goes first: these folders are the desktop's, which no start of ours cleans.
[[nodiscard]] std::expected<void, std::string> write_if_changed(const fs::path& path, const std::string& text) {
  (void)core::fs::remove_orphaned_temp_files_of(path);  // what could not be removed stays, as before
  std::error_code ec;
  // An existence check that fails counts as absent, so the write is still tried and reports the
  // real error.
  if (fs::exists(path, ec) && read_file(path) == text) return {};
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message()));
  if (auto written = core::fs::write_file_atomic(path, text); !written)
    return std::unexpected(fmt::format("cannot write {}: {}", path.string(), written.error().to_string()));
  return {};
}

// A string value of a desktop entry: backslash, newline, tab and carriage return escaped.
std::string entry_string(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

// Each MIME type ends with a semicolon, the last one too: types a and b give "MimeType=a;b;". An
// entry with types also gets NoDisplay, which keeps it out of application menus.
std::string entry_text(const fs::path& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& mime_types, bool autostart) {
  std::string out = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Velmoran\n";
  // Two layers of escaping, in this order: desktop_exec quotes for the command line, then
  // entry_string escapes for the file. A program /opt/a$b becomes "/opt/a\$b" and is stored as
  // "/opt/a\\$b"; the desktop undoes them in reverse.
  out += "Exec=" + entry_string(desktop_exec(program, args)) + "\n";
  out += fmt::format("Icon={}\n", kIconName);
  out += "Terminal=false\n";
  if (!mime_types.empty()) {
    out += "MimeType=";
    for (const auto& m : mime_types) out += m + ";";
    out += "\nNoDisplay=true\n";
  }
  if (autostart) out += "X-GNOME-Autostart-enabled=true\n";
  return out;
}

fs::path autostart_path(const fs::path& config) { return config / "autostart" / kDesktopEntryName; }

}  // namespace

[[nodiscard]] std::expected<fs::path, std::string> xdg_config_home() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }
[[nodiscard]] std::expected<fs::path, std::string> xdg_data_home() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

std::string desktop_exec(const fs::path& program, const std::vector<std::string>& args) {
  auto quote = [](std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  std::string out = quote(program.string());
  // A two-character argument starting with % is a field code such as %u and stays unquoted, so
  // that the desktop expands it. Everything else is quoted, even without spaces.
  for (const auto& a : args) out += " " + (a.size() == 2 && a[0] == '%' ? a : quote(a));
  return out;
}

[[nodiscard]] std::expected<bool, std::string> autostart_enabled() {
  auto config = xdg_config_home();
  if (!config) return std::unexpected(config.error());
  const fs::path path = autostart_path(*config);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  const std::string text = read_file(path);
  // An entry that the desktop was told to ignore does not start anything.
  return text.find("\nHidden=true") == std::string::npos &&
         text.find("\nX-GNOME-Autostart-enabled=false") == std::string::npos;
}

// Enabling also overwrites an entry the desktop has switched off, since its text then differs.
// Disabling when no entry exists succeeds, because fs::remove reports a missing file without an
// error.
[[nodiscard]] std::expected<void, std::string> set_autostart(const fs::path& program, bool enabled) {
  auto config = xdg_config_home();
  if (!config) return std::unexpected(config.error());
  const fs::path path = autostart_path(*config);
  if (enabled) return write_if_changed(path, entry_text(program, {}, {}, true));
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return std::unexpected(fmt::format("cannot remove {}: {}", path.string(), ec.message()));
  return {};
}

[[nodiscard]] std::expected<void, std::string> register_url_handler(const fs::path& program,
                                                                    const std::vector<std::string>& schemes) {
  auto data = xdg_data_home();
  if (!data) return std::unexpected(data.error());
  auto config = xdg_config_home();
  if (!config) return std::unexpected(config.error());
  std::vector<std::string> types;
  for (const auto& s : schemes) types.push_back("x-scheme-handler/" + s);
  // The entry goes first, so the default never names an entry that failed to be written. If a
  // later step fails, the entry stays.
  if (auto r = write_if_changed(*data / "applications" / kDesktopEntryName, entry_text(program, {"%u"}, types, false));
      !r)
    return r;

  // The default handler lives in mimeapps.list; every other line of it is kept.
  const fs::path list = *config / "mimeapps.list";
  GKeyFile* file = g_key_file_new();
  GError* error = nullptr;
  std::error_code ec;
  // A missing list is no error: the key file stays empty and receives just our group. A list that
  // exists but cannot be parsed stops here, before anything could overwrite the user's other
  // defaults.
  if (fs::exists(list, ec) &&
      !g_key_file_load_from_file(file, list.c_str(),
                                 GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS), &error)) {
    // The message belongs to the GError, so it is copied before the error is freed.
    std::string why = error->message;
    g_error_free(error);
    g_key_file_free(file);
    return std::unexpected(fmt::format("cannot read {}: {}", list.string(), why));
  }
  // Replaces the whole value for each scheme, including any other handlers listed there.
  for (const auto& t : types) g_key_file_set_string(file, "Default Applications", t.c_str(), kDesktopEntryName);
  gsize size = 0;
  gchar* text = g_key_file_to_data(file, &size, nullptr);
  std::string contents(text, size);
  g_free(text);
  g_key_file_free(file);
  return write_if_changed(list, contents);
}

[[nodiscard]] std::expected<void, std::string> install_icon(const std::vector<IconFile>& pngs, std::string_view svg) {
  auto data = xdg_data_home();
  if (!data) return std::unexpected(data.error());
  const fs::path theme = *data / "icons" / "hicolor";
  const std::string file = std::string(kIconName);
  // A size of 48 lands in icons/hicolor/48x48/apps. The first failure ends the loop and leaves the
  // icons already written in place.
  for (const auto& png : pngs)
    if (auto r =
            write_if_changed(theme / fmt::format("{0}x{0}", png.size) / "apps" / (file + ".png"), std::string(png.png));
        !r)
      return r;
  if (!svg.empty())
    if (auto r = write_if_changed(theme / "scalable" / "apps" / (file + ".svg"), std::string(svg)); !r) return r;
  return {};
}

// The qualifier matters: an unqualified call would find this function itself and recurse. Failure
// gives an empty path, which callers need to check before writing it into an entry.
fs::path current_executable() { return platform::current_executable().value_or(fs::path()); }

}  // namespace velmoran::platform::xdg

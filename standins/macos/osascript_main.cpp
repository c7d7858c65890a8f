// Stands in for osascript running one AppleScript statement given with -e:
//   do shell script "…" [with administrator privileges] [without altering line endings]
// The shell script runs under /bin/sh; with administrator privileges it runs as the simulated
// administrator (VELMORAN_STANDIN_ADMIN=1 in its environment, which the other stand-ins read as a
// root run) once the simulated authorization dialog is accepted. The result is printed as osascript
// prints it: one trailing line ending removed, line feeds turned into carriage returns, one line
// feed added; failures as "0:N: execution error: … (status)" on standard error with exit 1.
// osascript.control.json: "dialog": "cancel" (the user cancels, -128) or "no_gui" (no user
// interaction allowed, -1713), besides the common fail and hang switches. Every call is recorded
// in osascript.calls.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "standins/macos/standin_state.h"

using nlohmann::json;
namespace st = velmoran::standins;

namespace {

constexpr const char* kTool = "osascript";

struct ShellScript {
  std::string script;
  bool admin = false;
  bool keep_line_endings = false;
};

// The text of an AppleScript string literal starting at text[i] == '"'; i ends after the closing quote.
std::optional<std::string> string_literal(const std::string& text, std::size_t& i) {
  std::string out;
  for (++i; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      ++i;
      return out;
    }
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= text.size()) return std::nullopt;
    switch (text[i]) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      default: out.push_back(text[i]); break;  // \\ and \"
    }
  }
  return std::nullopt;
}

std::vector<std::string> words(const std::string& text, std::size_t from) {
  std::vector<std::string> out;
  std::string w;
  for (std::size_t i = from; i <= text.size(); ++i) {
    if (i == text.size() || std::isspace(static_cast<unsigned char>(text[i]))) {
      if (!w.empty()) out.push_back(w);
      w.clear();
    } else {
      w.push_back(text[i]);
    }
  }
  return out;
}

std::optional<ShellScript> parse(const std::string& text) {
  const std::string head = "do shell script ";
  std::size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string::npos || text.compare(i, head.size(), head) != 0) return std::nullopt;
  i = text.find_first_not_of(' ', i + head.size());
  if (i == std::string::npos || text[i] != '"') return std::nullopt;
  auto literal = string_literal(text, i);
  if (!literal) return std::nullopt;
  ShellScript s{*literal};
  const auto rest = words(text, i);
  for (std::size_t k = 0; k < rest.size();) {
    auto is = [&](std::initializer_list<const char*> phrase) {
      std::size_t n = 0;
      for (const char* w : phrase) {
        if (k + n >= rest.size() || rest[k + n] != w) return false;
        ++n;
      }
      k += n;
      return true;
    };
    if (is({"with", "administrator", "privileges"}))
      s.admin = true;
    else if (is({"without", "altering", "line", "endings"}))
      s.keep_line_endings = true;
    else if (is({"and"}))
      continue;
    else
      return std::nullopt;
  }
  return s;
}

// AppleScript counts the statement's span in characters.
std::size_t char_count(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::string slurp_fd(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[65536];
  for (ssize_t r; (r = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(r));
  return out;
}

// Runs the script under /bin/sh: its status, standard output and standard error.
int run_shell(const ShellScript& s, std::string& out, std::string& err) {
  FILE* out_file = std::tmpfile();
  FILE* err_file = std::tmpfile();
  if (!out_file || !err_file) return 127;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(::open("/dev/null", O_RDONLY), 0);
    ::dup2(::fileno(out_file), 1);
    ::dup2(::fileno(err_file), 2);
    if (s.admin) ::setenv(st::kAdminVariable, "1", 1);
    ::execl("/bin/sh", "sh", "-c", s.script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0) return 127;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  out = slurp_fd(::fileno(out_file));
  err = slurp_fd(::fileno(err_file));
  std::fclose(out_file);
  std::fclose(err_file);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int execution_error(std::size_t span, const std::string& text, long number) {
  std::fprintf(stderr, "0:%zu: execution error: %s (%ld)\n", span, text.c_str(), number);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  st::record_call(kTool, args);
  if (auto status = st::apply_control(kTool, args)) return *status;
  std::string text;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "-e" || i + 1 >= args.size()) {
      std::fputs("usage: osascript [-l language] [-e script] [-i] [-s {ehso}] [programfile] [argument ...]\n", stderr);
      return 1;
    }
    if (!text.empty()) text += "\n";
    text += args[++i];
  }
  const std::size_t span = char_count(text);
  const auto script = parse(text);
  if (!script) {
    // Only the one statement the application sends is understood.
    std::fprintf(stderr, "0:%zu: syntax error: Expected end of line but found unknown token. (-2741)\n", span);
    return 1;
  }
  if (script->admin) {
    const json control = st::read_control(kTool);
    const std::string dialog = st::control_applies(control, args) ? control.value("dialog", std::string()) : "";
    if (dialog == "cancel") return execution_error(span, "User canceled.", -128);
    if (dialog == "no_gui") return execution_error(span, "No user interaction allowed.", -1713);
  }
  std::string out, err;
  const int status = run_shell(*script, out, err);
  if (status != 0) {
    if (!err.empty() && err.back() == '\n') err.pop_back();
    return execution_error(span, err.empty() ? "The command exited with a non-zero status." : err, status);
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  if (!script->keep_line_endings)
    for (auto& c : out)
      if (c == '\n') c = '\r';
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}

// The command lines of both roles, the start sequence, signals and the process-level fault switches.
#include <csignal>
#include <cstring>
#include <set>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "standins/engine/engine.h"

namespace velmoran::standin {

namespace {

namespace fs = std::filesystem;

// Flushing on every call keeps stdout and stderr text in the order it was produced and independent
// of how the process ends, since std::_Exit, which ends a running engine, does not flush stdio
// buffers.
void out(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout), std::fflush(stdout); }
void err(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stderr), std::fflush(stderr); }

// Turns uname's answer into the names Go uses, so Linux on x86_64 gives linux and amd64. Machine
// names other than the two mapped here pass through unchanged.
std::pair<std::string, std::string> go_platform() {
  utsname u{};
  uname(&u);
  std::string arch = u.machine;
  if (arch == "x86_64")
    arch = "amd64";
  else if (arch == "aarch64")
    arch = "arm64";
  return {ascii_lower(u.sysname), arch};
}

// An empty result means the file could not be opened, while an existing empty file gives an empty
// string, so callers can tell the two apart. Binary mode keeps the bytes as they are on disk.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads to end of file, so the caller blocks until the writing side closes the pipe.
std::string read_stdin() {
  std::ostringstream ss;
  ss << std::cin.rdbuf();
  return ss.str();
}

// Gathers six bits per character and emits a byte as soon as eight are waiting. Any character
// outside the standard alphabet, line breaks included, makes the whole input fail, and the first
// '=' ends it.
std::optional<std::string> base64_decode(const std::string& in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string outp;
  // bits is the number of pending bits minus eight, so a byte is ready once it reaches zero. For
  // "TWE=": T (19) leaves bits at -2, W makes val 1238 and bits 4, giving 1238 >> 4 = 77 'M', then
  // E makes val 79236 and bits 2, giving 'a' after the mask.
  int val = 0, bits = -8;
  for (char c : in) {
    if (c == '=') break;
    const auto pos = chars.find(c);
    if (pos == std::string::npos) return std::nullopt;
    val = (val << 6) + static_cast<int>(pos);
    bits += 6;
    if (bits >= 0) {
      // val is never trimmed, so bytes already emitted remain above the current one; the mask
      // drops them.
      outp += static_cast<char>((val >> bits) & 0xff);
      bits -= 8;
    }
  }
  return outp;
}

// sigwait needs these signals blocked in every thread, and a new thread inherits its creator's
// mask. This must therefore run before start-up creates its threads, or a signal could reach one
// of them and kill the process by default action.
sigset_t block_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Both roles call this before block_signals, so an ordinary SIGTERM or SIGINT still ends a hung
// process unless its parent had them blocked.
void hang_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Process-level switches shared by both roles: a crash a delay after the controller first answered
// (counted from readiness, so that a slow start on a loaded machine still reaches it).
void arm_crash(Engine& engine) {
  // The default of -1 means no crash. Zero is a valid setting and crashes as soon as the
  // controller has answered.
  const long after = engine.faults().number("crash_after_ms", -1);
  if (after < 0) return;
  // The detached thread keeps a reference to the engine, which holds because both roles allocate
  // it once and never delete it.
  std::thread([&engine, after] {
    while (!engine.answered()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(after));
    err("panic: crash requested by the test switch\n\ngoroutine 1 [running]:\nmain.main()\n");
    // Ends the process from this thread without running destructors, which the other threads could
    // still be depending on.
    std::_Exit(2);
  }).detach();
}

// The file the test switch names stays mapped for the process's life, as an engine maps its geo
// database: whoever lists the process's mapped files finds it in use.
void map_named_file(Engine& engine) {
  const auto path = engine.faults().value("map_file");
  if (!path) return;
  // A file that cannot be opened is passed over silently; the engine runs on without the mapping.
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st{};
  // mmap rejects a length of zero, so an empty file is left unmapped. The mapping outlives the
  // descriptor, which is why the descriptor can be closed straight after and the mapped address
  // need not be kept.
  if (::fstat(fd, &st) == 0 && st.st_size > 0)
    (void)::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
}

// The running engine's life after start-up: the ticker and the crash switch, then SIGHUP reloads
// and SIGINT/SIGTERM exits with status 0 (unless the test switches say to ignore them or to take
// a while).
[[noreturn]] void serve_until_stopped(Engine& engine, const sigset_t& signals, const std::function<void()>& reload,
                                      const std::function<void()>& on_exit) {
  map_named_file(engine);
  engine.start_ticker();
  arm_crash(engine);
  for (;;) {
    int sig = 0;
    // Because the signals are blocked, one that arrived during start-up is still pending and is
    // picked up here on the first pass.
    sigwait(&signals, &sig);
    if (sig == SIGHUP) {
      // The reload runs on this same thread, so a SIGTERM sent meanwhile waits until it has
      // finished. Several SIGHUPs arriving during one reload collapse into a single further one.
      reload();
      continue;
    }
    // Despite its name the switch covers SIGINT too, as everything but SIGHUP reaches this line.
    // SIGHUP still reloads.
    if (engine.faults().flag("ignore_sigterm")) continue;
    on_exit();
    // An engine that takes its time to shut down: it stops listening at once and ends later.
    if (const long delay = engine.faults().number("exit_delay_ms", 0); delay > 0) {
      engine.stop_all();
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    // Skips static destructors and atexit handlers, since detached threads may still be using the
    // engine.
    std::_Exit(0);
  }
}

// Waits for the controller fault switches; false when the controller must stay closed. A late
// controller keeps its address meanwhile (refusing connections, as a closed port does): a busy
// machine would otherwise hand the free port to another program, and the engine could never open.
bool controller_allowed(Engine& engine) {
  // Sleeps in the calling thread: mihomo calls this from the controller's own thread, so the rest
  // of its start goes on, while sing-box calls it in line and its whole start waits.
  const long delay = engine.faults().number("ready_delay_ms", 0);
  if (delay > 0) {
    // The hold is scoped to this block, so it ends before the function returns and the caller's
    // start_controller can take the address.
    const auto held = engine.hold_controller_address();
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
  return !engine.faults().flag("never_ready");
}

// ---- mihomo -----------------------------------------------------------------------------------------

const char* kMihomoUsage =
    "  -config string\n    \tbase64 encoded config string\n"
    "  -d string\n    \tset configuration directory\n"
    "  -ext-ctl string\n    \toverride external controller address\n"
    "  -ext-ctl-pipe string\n    \toverride external controller pipe address\n"
    "  -ext-ctl-unix string\n    \toverride external controller unix address\n"
    "  -ext-ui string\n    \toverride external ui directory\n"
    "  -f string\n    \tspecify configuration file\n"
    "  -m\tset geodata mode\n"
    "  -secret string\n    \toverride secret for RESTful API\n"
    "  -t\ttest configuration and exit\n"
    "  -v\tshow current version of mihomo\n";

int mihomo_main(int argc, char** argv) {
  std::map<std::string, std::string> strings;
  // Every known boolean flag must have an entry here, because the parser uses the keys to
  // recognise them.
  std::map<std::string, bool> bools{{"t", false}, {"v", false}, {"m", false}};
  const std::set<std::string> string_flags{"d",      "f",      "config",       "ext-ctl",
                                           "secret", "ext-ui", "ext-ctl-unix", "ext-ctl-pipe"};
  const auto usage = [&] { err(fmt::format("Usage of {}:\n{}", argv[0], kMihomoUsage)); };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A lone "-" also stops the parsing, being too short to be a flag.
    if (a.size() < 2 || a[0] != '-') break;  // flags stop at the first non-flag argument
    if (a == "--") break;
    // One dash and two mean the same, so -d and --d are one flag. A third dash is left at the
    // front of the name and rejected below.
    std::string name = a.substr(a.starts_with("--") ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      err(fmt::format("bad flag syntax: {}\n", a));
      usage();
      return 2;
    }
    std::optional<std::string> value;
    // Splits at the first '=' only, so a value may contain more of them: -config=TWE= gives the
    // name config and the value TWE= with its base64 padding intact.
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      usage();
      return 0;
    }
    if (bools.contains(name)) {
      // A boolean flag never takes the next argument. In "-t false" the flag becomes true and
      // "false" ends the parsing as a non-flag argument; only -t=false turns it off.
      if (!value) {
        bools[name] = true;
      } else if (*value == "1" || *value == "t" || *value == "T" || *value == "true" || *value == "TRUE" ||
                 *value == "True") {
        bools[name] = true;
      } else if (*value == "0" || *value == "f" || *value == "F" || *value == "false" || *value == "FALSE" ||
                 *value == "False") {
        bools[name] = false;
      } else {
        err(fmt::format("invalid boolean value \"{}\" for -{}: parse error\n", *value, name));
        usage();
        return 2;
      }
      continue;
    }
    if (!string_flags.contains(name)) {
      err(fmt::format("flag provided but not defined: -{}\n", name));
      usage();
      return 2;
    }
    // The next argument is taken whatever it looks like, which is what lets "-f -" select stdin;
    // equally, "-f -t" names a file called -t.
    if (!value) {
      if (i + 1 >= argc) {
        err(fmt::format("flag needs an argument: -{}\n", name));
        usage();
        return 2;
      }
      value = argv[++i];
    }
    // A repeated flag overwrites the earlier value, so the last one wins.
    strings[name] = *value;
  }
  // Answered before any path is resolved, so asking for the version creates no directory.
  if (bools["v"]) {
    const auto [os, arch] = go_platform();
    out(fmt::format("Mihomo Meta v1.19.2 {} {} with go1.24.0 Sat Feb  8 15:37:04 UTC 2025\nUse tags: with_gvisor\n", os,
                    arch));
    return 0;
  }
  const auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
  };
  // A flag that was given wins over its variable even when its value is empty. An unset variable
  // and an empty one both come back as an empty string.
  const auto flag_or_env = [&](const char* flag, const char* var) {
    return strings.contains(flag) ? strings[flag] : env(var);
  };
  std::string home = flag_or_env("d", "CLASH_HOME_DIR");
  if (home.empty()) home = (fs::path(env("HOME")) / ".config" / "mihomo").string();
  home = fs::absolute(home).lexically_normal().string();
  // lexically_normal keeps a trailing slash, so "/tmp/x/" is shortened to "/tmp/x". The size check
  // leaves the root "/" alone.
  if (home.size() > 1 && home.ends_with("/")) home.pop_back();
  std::error_code ec;
  if (!fs::exists(home, ec)) {
    fs::create_directories(home, ec);
    fs::permissions(home, fs::perms::all, ec);
  }
  std::string config_path = flag_or_env("f", "CLASH_CONFIG_FILE");
  const std::string config_b64 = flag_or_env("config", "CLASH_CONFIG_STRING");
  // Noted before the path is resolved below, because "-" must not be turned into an absolute file
  // name.
  const bool from_stdin = config_path == "-";
  if (config_path.empty())
    config_path = (fs::path(home) / "config.yaml").string();
  else if (!from_stdin)
    config_path = fs::absolute(config_path).lexically_normal().string();
  const std::string ext_ctl = flag_or_env("ext-ctl", "CLASH_OVERRIDE_EXTERNAL_CONTROLLER");
  const std::string secret = flag_or_env("secret", "CLASH_OVERRIDE_SECRET");

  static Engine* engine = new Engine(Role::mihomo, home, config_path);  // lives until the process ends
  Engine& e = *engine;

  // A configuration test never hangs here; the switch applies to real starts only.
  if (!bools["t"] && e.faults().flag("hang_on_start")) hang_forever();

  // Sources in order of precedence: the inline base64 string, stdin, then the file. Undecodable
  // base64 and an unreadable file both become empty text, and the parser decides what that means.
  const auto load_text = [&]() -> std::string {
    if (!config_b64.empty()) return base64_decode(config_b64).value_or("");
    if (from_stdin) return read_stdin();
    if (!fs::exists(config_path, ec)) {
      e.log(Level::info, "Can't find config, create a initial config file");
      // The temporary stream is closed at the end of this statement, so the read below already
      // sees the new content.
      std::ofstream(config_path) << "mixed-port: 7890";
    }
    return read_file(config_path).value_or("");
  };
  // The overrides are put back on every load, so a reload cannot replace the command line's
  // controller address or secret with those in the file.
  const auto load = [&]() {
    auto cfg = e.parse(load_text(), config_path);
    if (cfg) {
      if (!ext_ctl.empty()) cfg->controller = ext_ctl;
      if (!secret.empty()) cfg->secret = secret;
    }
    return cfg;
  };

  // The test parses only: nothing is installed or started. The parse error goes to the log, the
  // verdict to stdout, and the exit status is 0 or 1.
  if (bools["t"]) {
    e.log(Level::info, "Start initial configuration in progress");
    const auto cfg = load();
    if (!cfg) {
      e.log(Level::error, cfg.error());
      out(fmt::format("configuration file {} test failed\n", config_path));
      return 1;
    }
    out(fmt::format("configuration file {} test is successful\n", config_path));
    return 0;
  }

  // Comes before the load as well as the threads, so a SIGHUP sent early waits for the signal loop
  // instead of ending the process.
  const sigset_t signals = block_signals();
  const auto started = std::chrono::steady_clock::now();
  e.log(Level::info, "Start initial configuration in progress");
  auto cfg = load();
  // The code after this dereferences cfg unchecked and so relies on fatal not returning.
  if (!cfg) e.fatal(fmt::format("Parse config error: {}", cfg.error()));
  // Used for both the first start and each reload, so every step must also work on an engine that
  // is already running.
  const auto apply = [&](Config c) {
    // install takes the original by move, so the settings still needed afterwards are read from
    // this copy.
    const Config copy = c;
    e.install(std::move(c));
    e.log(Level::info, "Geodata Loader mode: memconservative");
    e.log(Level::info, "Geosite Matcher implementation: succinct");
    // The controller comes up on its own thread, beside the rest of the start.
    std::thread([&e] {
      if (controller_allowed(e)) e.start_controller();
    }).detach();
    e.log(Level::info, copy.sniffing ? "Sniffer is loaded and working" : "Sniffer is closed");
    if (copy.tcp_concurrent) e.log(Level::info, "Use tcp concurrent");
    // The result is not looked at in this role, whereas singbox_main treats a failure from the
    // same call as fatal.
    e.start_inbounds(true);
    e.set_tun(copy.tun.enable, copy.tun);  // a reload without TUN closes a running one
    e.log(Level::info, "Start initial Compatible provider default");
  };
  apply(std::move(*cfg));
  e.log(Level::info,
        fmt::format(
            "Initial configuration complete, total time: {}ms",
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()));
  serve_until_stopped(
      e, signals,
      [&] {
        auto next = load();
        // Nothing has been installed at this point, so a broken file leaves the previous
        // configuration running.
        if (!next) {
          e.log(Level::error, fmt::format("Parse config error: {}", next.error()));
          return;
        }
        apply(std::move(*next));
      },
      [&] { e.log(Level::warning, "Mihomo shutting down"); });
}

// ---- sing-box ---------------------------------------------------------------------------------------

const char* kSingboxUsage =
    "Usage:\n  sing-box [command]\n\n"
    "Available Commands:\n"
    "  check       Check configuration\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  format      Format configuration\n"
    "  generate    Generate things\n"
    "  help        Help about any command\n"
    "  merge       Merge configurations\n"
    "  rule-set    Manage rule-sets\n"
    "  run         Run service\n"
    "  tools       Experimental tools\n"
    "  version     Print current version of sing-box\n\n"
    "Flags:\n"
    "  -c, --config stringArray             set configuration file path\n"
    "  -C, --config-directory stringArray   set configuration directory path\n"
    "  -D, --directory string               set working directory\n"
    "      --disable-color                  disable color output\n"
    "  -h, --help                           help for sing-box\n\n"
    "Use \"sing-box [command] --help\" for more information about a command.\n";

// Prints the message twice, as an error and as a fatal log line, with the usage text between them
// when asked. The return value is the exit status, so callers can return it directly.
int singbox_fail(const std::string& message, bool with_usage) {
  err(fmt::format("Error: {}\n", message));
  if (with_usage) err(std::string(kSingboxUsage) + "\n");
  err(fmt::format("FATAL[0000] {}\n", message));
  return 1;
}

// Objects merge member by member, lists are joined, anything else is replaced.
void merge_json(Json& into, const Json& from) {
  // Example: {"a":[1],"b":1} merged with {"a":[2],"b":3} gives {"a":[1,2],"b":3}. Values of
  // different kinds, such as a list meeting an object, fall to the last branch and the later one
  // wins.
  if (into.is_object() && from.is_object()) {
    for (auto it = from.begin(); it != from.end(); ++it) {
      if (into.contains(it.key()))
        merge_json(into[it.key()], it.value());
      else
        into[it.key()] = it.value();
    }
  } else if (into.is_array() && from.is_array()) {
    for (const auto& v : from) into.push_back(v);
  } else {
    into = from;
  }
}

int singbox_main(int argc, char** argv) {
  std::vector<std::string> configs, config_dirs;
  std::string directory, command;
  bool disable_color = false, name_only = false, help = false;
  std::vector<std::string> extra;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances the loop's own index, so the argument used as a value is not parsed again as a flag
    // or command.
    const auto take = [&](const std::string& shown) -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      (void)shown;
      return std::string(argv[++i]);
    };
    // Unlike the mihomo parser, this one does not stop at the first plain argument, so options may
    // stand before or after the command.
    if (a.starts_with("--")) {
      std::string name = a.substr(2);
      std::optional<std::string> value;
      if (const auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      if (name == "config" || name == "config-directory" || name == "directory") {
        if (!value) value = take(a);
        if (!value) return singbox_fail(fmt::format("flag needs an argument: --{}", name), true);
        if (name == "config")
          configs.push_back(*value);
        else if (name == "config-directory")
          config_dirs.push_back(*value);
        else
          directory = *value;
      } else if (name == "disable-color") {
        disable_color = true;
      } else if (name == "help") {
        help = true;
      } else if (name == "name" && command == "version") {
        name_only = true;
      } else {
        return singbox_fail(fmt::format("unknown flag: --{}", name), true);
      }
    } else if (a.size() > 1 && a[0] == '-') {
      const char f = a[1];
      std::optional<std::string> value;
      // Accepts a value attached to the letter: -cfoo and -c=foo both give foo. A bare -c leaves
      // value unset, and the next argument is taken below.
      if (a.size() > 2) value = a.substr(a[2] == '=' ? 3 : 2);
      if (f == 'c' || f == 'C' || f == 'D') {
        if (!value) value = take(a);
        if (!value) return singbox_fail(fmt::format("flag needs an argument: '{}' in -{}", f, f), true);
        if (f == 'c')
          configs.push_back(*value);
        else if (f == 'C')
          config_dirs.push_back(*value);
        else
          directory = *value;
      } else if (f == 'h') {
        help = true;
      } else if (f == 'n' && command == "version") {
        name_only = true;
      } else {
        return singbox_fail(fmt::format("unknown shorthand flag: '{}' in -{}", f, a.substr(1)), true);
      }
    } else if (command.empty()) {
      command = a;
    } else {
      extra.push_back(a);
    }
  }
  // Help wins over any command, and running without a command counts as asking for help, with
  // status 0.
  if (help || command.empty() || command == "help") {
    out(std::string(kSingboxUsage));
    return 0;
  }
  if (command != "run" && command != "check" && command != "version") {
    err(fmt::format("Error: unknown command \"{}\" for \"sing-box\"\nRun 'sing-box --help' for usage.\n", command));
    err(fmt::format("FATAL[0000] unknown command \"{}\" for \"sing-box\"\n", command));
    return 1;
  }
  if (command == "version") {
    if (name_only) {
      out("1.13.2\n");
      return 0;
    }
    const auto [os, arch] = go_platform();
    out(
        fmt::format("sing-box version 1.13.2\n\nEnvironment: go1.25.1 {}/{}\n"
                    "Tags: with_gvisor,with_quic,with_dhcp,with_wireguard,with_utls,with_acme,with_clash_api,"
                    "with_tailscale,with_ccm,with_ocm,badlinkname,tfogo_checklinkname0\n"
                    "Revision: c0d45aebfadae9988e160c761f32e9edf8e0d8e4\nCGO: disabled\n",
                    os, arch));
    return 0;
  }
  std::error_code ec;
  // The directory change comes before the engine is built and any configuration is read, so
  // relative configuration paths resolve inside it.
  if (!directory.empty()) {
    if (!fs::exists(directory, ec)) {
      fs::create_directories(directory, ec);
      fs::permissions(directory, fs::perms::all, ec);
    }
    // Also reports a failed creation above, whose own error code is not checked.
    if (::chdir(directory.c_str()) != 0) {
      err(fmt::format("FATAL[0000] {}\n", std::strerror(errno)));
      return 1;
    }
  }
  if (configs.empty() && config_dirs.empty()) configs.push_back("config.json");
  static Engine* engine = new Engine(Role::singbox, fs::current_path(ec), configs.front());
  Engine& e = *engine;
  e.disable_color = disable_color;

  // Reads every configuration; an error is the text the engine prints.
  const auto load = [&]() -> std::expected<Config, std::string> {
    std::vector<std::pair<std::string, std::string>> texts;
    // Files come first in command-line order, then directories. The order matters, since in a
    // merge later values replace earlier ones and lists are joined in sequence.
    for (const auto& c : configs) {
      if (c == "stdin") {
        texts.emplace_back(c, read_stdin());
        continue;
      }
      auto text = read_file(c);
      if (!text) return std::unexpected(fmt::format("read config at {}: open {}: no such file or directory", c, c));
      texts.emplace_back(c, *text);
    }
    for (const auto& d : config_dirs) {
      std::vector<fs::path> files;
      // Looks only at the directory's own entries, not at subdirectories. One that cannot be
      // opened adds no files, because the error goes into ec instead of being thrown.
      for (const auto& entry : fs::directory_iterator(d, ec))
        if (entry.path().extension() == ".json") files.push_back(entry.path());
      // Directory iteration has no defined order; sorting makes the merge result the same on every
      // run.
      std::sort(files.begin(), files.end());
      for (const auto& f : files) texts.emplace_back(f.string(), read_file(f.string()).value_or(""));
    }
    // A single source skips the merge, so the parser sees its text exactly as written and not as
    // re-serialised JSON.
    if (texts.size() == 1) return e.parse(texts[0].second, texts[0].first);
    Json merged = Json::object();
    for (const auto& [path, text] : texts) {
      try {
        // The last two arguments make syntax errors throw, which the handler below needs, and let
        // the files contain comments.
        merge_json(merged, Json::parse(text, nullptr, true, true));
      } catch (const std::exception& ex) {
        return e.parse(text, path);  // reports the decode error of that file
      }
    }
    return e.parse(merged.dump(), texts.front().first);
  };

  // Success prints nothing and shows only in the exit status. The check comes before the hang
  // switch, so it never hangs.
  if (command == "check") {
    const auto cfg = load();
    if (!cfg) {
      err(fmt::format("FATAL[0000] {}\n", cfg.error()));
      return 1;
    }
    return 0;
  }

  if (e.faults().flag("hang_on_start")) hang_forever();
  const sigset_t signals = block_signals();
  // Every start error is fatal; the controller listens last, once everything else runs.
  const auto start = [&](Config c) {
    const auto started = std::chrono::steady_clock::now();
    // These are copied out first because install takes c by move.
    const bool tun = c.tun_inbound;
    const std::string tun_tag = c.tun_tag;
    const Tun tun_settings = c.tun;
    e.install(std::move(c));
    if (tun) {
      if (auto failure = e.faults().text("tun_fail", "configure tun interface: operation not permitted"))
        e.fatal(fmt::format("start service: start inbound/tun[{}]: {}", tun_tag, *failure));
      e.set_tun(true, tun_settings);
      e.log(Level::info, fmt::format("inbound/tun[{}]: started at {}", tun_tag,
                                     tun_settings.device.empty() ? "utun5" : tun_settings.device));
    }
    if (auto failure = e.start_inbounds(true)) e.fatal(*failure);
    // With never_ready set, the start ends here without the "started" line, but the process goes
    // on to serve signals with its inbounds up.
    if (!controller_allowed(e)) return;
    if (auto failure = e.start_controller()) e.fatal(*failure);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    e.log(Level::info, fmt::format("sing-box started ({:.2f}s)", secs));
  };
  auto cfg = load();
  if (!cfg) e.fatal(cfg.error());
  start(std::move(*cfg));
  serve_until_stopped(
      e, signals,
      [&] {
        // The new configuration is parsed before anything is stopped, so a broken one leaves the
        // running service untouched.
        auto next = load();
        if (!next) {
          e.log(Level::error, fmt::format("reload service: {}", next.error()));
          return;
        }
        // A reload is a full stop and a fresh start, so a start failure here ends the process just
        // as it would the first time.
        e.stop_all();
        start(std::move(*next));
      },
      [] {});
}

}  // namespace

// One binary plays both roles, chosen by the name it was started under: a path ending in /sing-box
// selects sing-box, and any other name, or an empty argument list, selects mihomo.
int run_engine(int argc, char** argv) {
  const std::string name = fs::path(argc > 0 ? argv[0] : "mihomo").filename().string();
  if (name == "sing-box") return singbox_main(argc, argv);
  return mihomo_main(argc, argv);
}

}  // namespace velmoran::standin

#include "standins/macos/process_model.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "standins/macos/standin_state.h"

namespace velmoran::standins {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Linux's TCP state numbers and the names lsof prints for them on macOS.
const char* tcp_state_name(int state) {
  // A number outside 1 to 11 becomes UNKNOWN, so the socket stays in the table.
  switch (state) {
    case 1: return "ESTABLISHED";
    case 2: return "SYN_SENT";
    case 3: return "SYN_RECEIVED";
    case 4: return "FIN_WAIT_1";
    case 5: return "FIN_WAIT_2";
    case 6: return "TIME_WAIT";
    case 7: return "CLOSED";
    case 8: return "CLOSE_WAIT";
    case 9: return "LAST_ACK";
    case 10: return "LISTEN";
    case 11: return "CLOSING";
    default: return "UNKNOWN";
  }
}

// A kernel address as macOS prints socket devices: a stable 64-bit value from the socket's identity.
std::uint64_t device_of(std::uint64_t seed) {
  // The arithmetic wraps at 64 bits, so the same seed gives the same value on every run and
  // nothing has to be stored between calls.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 0x82a93244c5435ea6ull;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 32;
  // Setting the top bit makes the value a full 16 hex digits, the first of them 8 to f.
  return x | 0x8000000000000000ull;
}

// "0100007F:1ED2" (IPv4) or 32 hex digits and a port (IPv6) from /proc/net/tcp*, as lsof writes it.
std::string endpoint_text(const std::string& hex, bool v6, bool* unspecified) {
  const auto colon = hex.find(':');
  if (colon == std::string::npos) return {};
  const unsigned port = static_cast<unsigned>(std::stoul(hex.substr(colon + 1), nullptr, 16));
  unsigned char bytes[16] = {};
  const std::string addr = hex.substr(0, colon);
  const std::size_t words = v6 ? 4 : 1;
  if (addr.size() != words * 8) return {};
  for (std::size_t w = 0; w < words; ++w) {
    const auto value = static_cast<std::uint32_t>(std::stoul(addr.substr(w * 8, 8), nullptr, 16));
    std::memcpy(bytes + w * 4, &value, 4);  // each word is printed in the machine's byte order
  }
  bool zero = true;
  for (std::size_t i = 0; i < words * 4; ++i) zero = zero && bytes[i] == 0;
  // Set for address and port both zero, which is how the tables write the missing peer of a
  // listening socket. A listener on every address with a real port does not count: it becomes
  // "*:7890".
  if (unspecified) *unspecified = zero && port == 0;
  char text[INET6_ADDRSTRLEN] = {};
  std::string host;
  if (zero) {
    host = "*";
  } else if (!v6) {
    inet_ntop(AF_INET, bytes, text, sizeof text);
    host = text;
  } else {
    // An IPv4 peer on an IPv6 socket appears as ::ffff:a.b.c.d. It is printed as plain IPv4
    // without brackets, while the socket's v6 flag stays true.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes, kMapped, 12) == 0) {
      inet_ntop(AF_INET, bytes + 12, text, sizeof text);
      host = text;
    } else {
      inet_ntop(AF_INET6, bytes, text, sizeof text);
      host = std::string("[") + text + "]";
    }
  }
  return host + ":" + (port == 0 ? std::string("*") : std::to_string(port));
}

struct KernelSocket {
  bool v6;
  std::string local, remote, state;
};

// Reads both tables into a map from socket inode to socket, the key by which live_process finds
// them again. Rows that share an inode overwrite each other.
std::map<std::uint64_t, KernelSocket> kernel_sockets() {
  std::map<std::uint64_t, KernelSocket> out;
  for (const bool v6 : {false, true}) {
    std::istringstream lines(read_file(v6 ? "/proc/net/tcp6" : "/proc/net/tcp"));
    std::string line;
    std::getline(lines, line);  // the column titles
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // The inode is the tenth blank-separated column. The two queue sizes count as one column
      // because a colon joins them, and so do the timer's two numbers. A shorter row is skipped.
      if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
      try {
        // The state column is hexadecimal: "0A" parses to 10, which is LISTEN.
        KernelSocket s{v6, endpoint_text(local, v6, nullptr), {}, tcp_state_name(std::stoi(state, nullptr, 16))};
        bool unspecified = false;
        const std::string peer = endpoint_text(remote, v6, &unspecified);
        // Without this test a listener's remote would read "*:*" instead of being empty.
        if (!unspecified) s.remote = peer;
        out[std::stoull(inode)] = s;
      } catch (const std::exception&) {
      }
    }
  }
  return out;
}

// Splits text in which each item ends in NUL, as in /proc's cmdline. "a\0\0b\0" gives "a", "" and
// "b": an empty argument in the middle is kept, and the final NUL adds no extra item.
std::vector<std::string> split_nul(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    auto end = s.find('\0', start);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string trim_newline(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// macOS keeps at most 16 characters of a command name in the process table.
std::string kernel_name(const std::string& name) { return name.substr(0, 16); }

// Seconds since the epoch at which the machine started, or 0 without a btime line. Process start
// times are counted from it.
std::time_t boot_time() {
  std::istringstream lines(read_file("/proc/stat"));
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("btime ")) return static_cast<std::time_t>(std::stoll(line.substr(6)));
  return 0;
}

// Reads one process from /proc, or returns nothing if it has gone, which can happen at any moment
// after the pids were listed. Names, owner and state are filled first; mapped files and sockets
// follow as the request asks.
std::optional<Process> live_process(pid_t pid, const FileRequest& files,
                                    const std::map<std::uint64_t, KernelSocket>& sockets, std::time_t boot) {
  const fs::path dir = fs::path("/proc") / std::to_string(pid);
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  const std::string stat_text = read_file(dir / "stat");
  // The command name stands in parentheses and may itself contain blanks or ")", so the fields are
  // counted from the last ")". fields[0] is then the state letter.
  const auto paren = stat_text.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  Process p;
  p.pid = pid;
  p.user = user_name(st.st_uid);
  // True for any owner other than the calling user, not just for root.
  p.root = st.st_uid != ::getuid();
  std::istringstream rest(stat_text.substr(paren + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  p.zombie = !fields.empty() && fields[0] == "Z";
  // fields[19] is the start in clock ticks since boot. With 100 ticks a second, 12345 ticks put
  // the start 123 seconds after boot.
  if (fields.size() > 19)
    p.start_time = boot + static_cast<std::time_t>(std::stoull(fields[19]) / ::sysconf(_SC_CLK_TCK));
  p.argv = split_nul(read_file(dir / "cmdline"));
  std::error_code ec;
  const fs::path exe = fs::read_symlink(dir / "exe", ec);
  // The exe link can be unreadable, for example for another user's process. The name then comes
  // from comm, which ends in a line feed.
  p.name = kernel_name(ec ? trim_newline(read_file(dir / "comm")) : base_name(exe.string()));
  p.argv_unreadable = p.argv.empty() && !p.zombie;
  // A pid outside the requested ones is still returned with its identity, but with no files.
  if (!files.only.empty() && std::find(files.only.begin(), files.only.end(), pid) == files.only.end()) return p;
  if (files.text && !ec) {
    p.txt.push_back(exe.string());
    std::istringstream maps(read_file(dir / "maps"));
    for (std::string line; std::getline(maps, line);) {
      std::istringstream f(line);
      std::string range, perms, offset, device, inode, path;
      // Every mapped file, as lsof lists them (code and data: a mapped database too).
      if (!(f >> range >> perms >> offset >> device >> inode)) continue;
      // The path is the rest of the line, so blanks inside it survive. Anonymous mappings leave it
      // empty, and entries such as [heap] fail the test for a leading slash.
      std::getline(f >> std::ws, path);
      if (path.starts_with("/") && std::find(p.txt.begin(), p.txt.end(), path) == p.txt.end()) p.txt.push_back(path);
    }
  }
  if (!files.sockets) return p;
  std::error_code walk;
  // The error-code forms keep a process that exits or denies access during the walk from throwing;
  // the sockets found so far are kept.
  for (fs::directory_iterator it(dir / "fd", walk), end; !walk && it != end; it.increment(walk)) {
    const fs::directory_entry& entry = *it;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (ec || !target.starts_with("socket:[")) continue;
    try {
      // "socket:[4711]" gives 4711: the prefix is 8 characters long and parsing stops at "]". An
      // inode missing from the TCP tables, such as a UDP or Unix socket's, is passed over.
      const std::uint64_t inode = std::stoull(target.substr(8));
      const auto it = sockets.find(inode);
      if (it == sockets.end()) continue;
      Socket s;
      s.fd = std::stoi(entry.path().filename().string());
      s.v6 = it->second.v6;
      s.local = it->second.local;
      s.remote = it->second.remote;
      s.state = it->second.state;
      s.device = device_of(inode);
      p.sockets.push_back(s);
    } catch (const std::exception&) {
    }
  }
  std::sort(p.sockets.begin(), p.sockets.end(), [](const Socket& a, const Socket& b) { return a.fd < b.fd; });
  return p;
}

// Fills the gaps of a simulated entry with defaults. A key that is present with the wrong type
// makes value() throw, and load_processes then drops the whole entry.
Process simulated_process(const json& j) {
  Process p;
  p.pid = j.value("pid", 0);
  if (j.contains("argv") && j["argv"].is_array())
    for (const auto& a : j["argv"])
      if (a.is_string()) p.argv.push_back(a.get<std::string>());
  p.name = kernel_name(j.value("name", p.argv.empty() ? std::string() : base_name(p.argv[0])));
  p.root = j.value("root", false);
  p.user = j.value("user", p.root ? std::string("root") : user_name(::getuid()));
  p.start_time = j.value("start_time", static_cast<std::time_t>(1772703667));
  p.zombie = j.value("zombie", false);
  p.argv_unreadable = j.value("argv_unreadable", false);
  if (j.contains("txt") && j["txt"].is_array()) {
    for (const auto& t : j["txt"])
      if (t.is_string()) p.txt.push_back(t.get<std::string>());
  } else if (!p.argv.empty()) {
    // The fallback applies when txt is missing or not an array. An empty array means no mapped
    // files.
    p.txt.push_back(p.argv[0]);
  }
  if (j.contains("sockets") && j["sockets"].is_array()) {
    for (const auto& s : j["sockets"]) {
      Socket sock;
      sock.fd = s.value("fd", 0);
      sock.v6 = s.value("family", std::string("IPv4")) == "IPv6";
      sock.local = s.value("local", std::string());
      sock.remote = s.value("remote", std::string());
      sock.state = s.value("state", std::string("LISTEN"));
      // Pid and descriptor together form the seed, so equal descriptors of two processes get
      // different devices. Pid 12345 with fd 9 gives the seed 12944670729. A readable hex "device"
      // replaces the result; an unreadable one leaves it.
      sock.device = device_of((static_cast<std::uint64_t>(p.pid) << 20) ^ static_cast<std::uint64_t>(sock.fd));
      if (s.contains("device") && s["device"].is_string()) {
        try {
          sock.device = std::stoull(s["device"].get<std::string>(), nullptr, 16);
        } catch (const std::exception&) {
        }
      }
      p.sockets.push_back(sock);
    }
  }
  return p;
}

// Searches for the last colon because IPv6 addresses contain colons: "[::1]:7890" gives 7890. An
// empty endpoint or a port of "*" gives -1.
int port_of(const std::string& endpoint) {
  const auto colon = endpoint.rfind(':');
  if (colon == std::string::npos) return -1;
  try {
    return std::stoi(endpoint.substr(colon + 1));
  } catch (const std::exception&) {
    return -1;
  }
}

}  // namespace

int Socket::local_port() const { return port_of(local); }
int Socket::remote_port() const { return port_of(remote); }

std::string user_name(uid_t uid) {
  if (const passwd* pw = ::getpwuid(uid); pw && pw->pw_name) return pw->pw_name;
  return std::to_string(uid);
}

std::vector<Process> load_processes(const FileRequest& files) {
  // With exceptions off, text that does not parse becomes a value that is not an object. The
  // checks below then skip it, and all live processes are listed.
  const json state = json::parse(read_state("processes"), nullptr, false);
  std::map<pid_t, Process> out;
  bool all_live = true;
  // The calling tool's own pid is in the set from the start, so "live": false still lists the tool
  // itself.
  std::set<pid_t> live_pids{::getpid()};
  if (state.is_object() && state.contains("live")) {
    const json& live = state["live"];
    if (live.is_boolean()) all_live = live.get<bool>();
    if (live.is_array()) {
      all_live = false;
      for (const auto& p : live)
        if (p.is_number_integer()) live_pids.insert(p.get<pid_t>());
    }
  }
  std::map<std::uint64_t, KernelSocket> sockets;
  if (files.sockets) sockets = kernel_sockets();
  const std::time_t boot = boot_time();
  std::vector<pid_t> pids;
  if (all_live) {
    if (DIR* d = ::opendir("/proc")) {
      while (const dirent* e = ::readdir(d))
        if (e->d_name[0] >= '1' && e->d_name[0] <= '9' &&
            std::strspn(e->d_name, "0123456789") == std::strlen(e->d_name))
          pids.push_back(static_cast<pid_t>(std::atol(e->d_name)));
      ::closedir(d);
    }
  } else {
    pids.assign(live_pids.begin(), live_pids.end());
  }
  // Live processes go in first and simulated ones after them; this order lets a simulated entry
  // hide a live one. Among simulated entries with the same pid, the last wins.
  for (pid_t pid : pids)
    if (auto p = live_process(pid, files, sockets, boot)) out[pid] = std::move(*p);
  if (state.is_object() && state.contains("processes") && state["processes"].is_array())
    for (const auto& j : state["processes"]) {
      // An entry of the wrong shape is left out rather than ending the tool.
      try {
        if (!j.is_object() || j.value("pid", 0) <= 0) continue;
        Process p = simulated_process(j);
        out[p.pid] = std::move(p);
      } catch (const nlohmann::json::exception&) {
      }
    }
  std::vector<Process> list;
  list.reserve(out.size());
  for (auto& [pid, p] : out) list.push_back(std::move(p));
  return list;
}

}  // namespace velmoran::standins

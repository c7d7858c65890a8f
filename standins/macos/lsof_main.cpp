// Stands in for lsof (4.91 as macOS ships it) over the process model: TCP sockets and text files of
// the machine's own processes and of the simulated ones in processes.state.json. It takes -a, -p,
// -i [46][TCP|UDP][:port], -s TCP:STATE[,STATE], -d, -t, -n, -P and -F with the fields
// p, c, f, t, n, T (and 0 for NUL terminators). As the tool does when run as a user, it shows only
// that user's processes unless run by the osascript stand-in's administrator script; it exits 1
// when a requested item (a pid, an Internet address) matched nothing. Every call is recorded in
// lsof.calls; lsof.control.json makes it fail or hang.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "standins/macos/process_model.h"
#include "standins/macos/standin_state.h"

namespace st = velmoran::standins;

namespace {

constexpr const char* kTool = "lsof";

int usage(const std::string& complaint) {
  if (!complaint.empty()) std::fprintf(stderr, "lsof: %s\n", complaint.c_str());
  std::fputs(
      "lsof 4.91\n"
      " latest revision: ftp://lsof.itap.purdue.edu/pub/tools/unix/lsof/\n"
      " usage: [-?abhKlnNoOPRtUvVX] [+|-c c] [+|-d s] [+D D] [+|-E] [+|-e s] [+|-f[gG]]\n"
      " [-F [f]] [-g [s]] [-i [i]] [+|-L [l]] [+m [m]] [+|-M] [-o [o]] [-p s]\n"
      " [+|-r [t]] [-s [p:s]] [-S [t]] [-T [t]] [-u s] [+|-w] [-x [fl]] [--] [names]\n",
      stderr);
  return 1;
}

struct InetSpec {
  int family = 0;     // 0 any, 4, 6
  std::string proto;  // empty any, TCP, UDP
  int port = -1;      // -1 any
};

// [46][TCP|UDP][:port]
bool parse_inet(const std::string& text, InetSpec& spec) {
  std::string rest = text;
  if (!rest.empty() && (rest[0] == '4' || rest[0] == '6')) {
    spec.family = rest[0] - '0';
    rest.erase(0, 1);
  }
  const auto colon = rest.find(':');
  std::string proto = rest.substr(0, colon);
  for (auto& c : proto) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!proto.empty() && proto != "TCP" && proto != "UDP") return false;
  spec.proto = proto;
  if (colon != std::string::npos) {
    const std::string port = rest.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    spec.port = std::stoi(port);
  }
  return true;
}

bool inet_matches(const InetSpec& spec, const st::Socket& s) {
  if (spec.family == 4 && s.v6) return false;
  if (spec.family == 6 && !s.v6) return false;
  if (spec.proto == "UDP") return false;  // only TCP sockets are modelled
  return spec.port < 0 || s.local_port() == spec.port || s.remote_port() == spec.port;
}

// One open file of a process as lsof lists it.
struct File {
  std::string fd;    // "9", "txt"
  char mode = ' ';   // 'u' for a socket
  std::string type;  // IPv4, IPv6, REG
  std::string device;
  std::string size;
  std::string node;
  std::string name;        // the NAME column (with the TCP state)
  std::string field_name;  // the n field (without it)
  std::string tcp_state;
};

struct Listed {
  const st::Process* process;
  std::vector<File> files;
};

std::string hex_device(std::uint64_t d) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(d));
  return buf;
}

File socket_file(const st::Socket& s) {
  File f;
  f.fd = std::to_string(s.fd);
  f.mode = 'u';
  f.type = s.v6 ? "IPv6" : "IPv4";
  f.device = hex_device(s.device);
  f.size = "0t0";
  f.node = "TCP";
  f.field_name = s.remote.empty() ? s.local : s.local + "->" + s.remote;
  f.name = f.field_name + " (" + s.state + ")";
  f.tcp_state = s.state;
  return f;
}

File text_file(const std::string& path) {
  File f;
  f.fd = "txt";
  f.type = "REG";
  f.device = "1,4";
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  f.size = ec ? "0" : std::to_string(size);
  f.node = "0";
  f.name = f.field_name = path;
  return f;
}

void print_listing(const std::vector<Listed>& listed) {
  struct Row {
    std::string cmd, pid, user, fd, type, device, size, node, name;
  };
  std::vector<Row> rows;
  for (const auto& l : listed)
    for (const auto& f : l.files)
      rows.push_back({l.process->name.substr(0, 9), std::to_string(l.process->pid), l.process->user,
                      f.fd + f.mode + ' ', f.type, f.device, f.size, f.node, f.name});
  std::size_t w[8] = {7, 3, 4, 4, 4, 6, 8, 4};
  for (const auto& r : rows) {
    const std::string* cells[] = {&r.cmd, &r.pid, &r.user, &r.fd, &r.type, &r.device, &r.size, &r.node};
    for (int i = 0; i < 8; ++i) w[i] = std::max(w[i], cells[i]->size() - (i == 3 ? 2 : 0));
  }
  std::printf("%-*s %*s %*s %*s   %*s %*s %*s %*s NAME\n", int(w[0]), "COMMAND", int(w[1]), "PID", int(w[2]), "USER",
              int(w[3]), "FD", int(w[4]), "TYPE", int(w[5]), "DEVICE", int(w[6]), "SIZE/OFF", int(w[7]), "NODE");
  for (const auto& r : rows)
    std::printf("%-*s %*s %*s %*s %*s %*s %*s %*s %s\n", int(w[0]), r.cmd.c_str(), int(w[1]), r.pid.c_str(), int(w[2]),
                r.user.c_str(), int(w[3] + 2), r.fd.c_str(), int(w[4]), r.type.c_str(), int(w[5]), r.device.c_str(),
                int(w[6]), r.size.c_str(), int(w[7]), r.node.c_str(), r.name.c_str());
}

void print_fields(const std::vector<Listed>& listed, const std::string& fields, bool nul) {
  const char term = nul ? '\0' : '\n';
  auto field = [&](char letter, const std::string& value) {
    std::fputc(letter, stdout);
    std::fputs(value.c_str(), stdout);
    std::fputc(term, stdout);
  };
  // With NUL terminators each set of fields ends with a line feed.
  auto end_set = [&] {
    if (nul) std::fputc('\n', stdout);
  };
  const auto wants = [&](char c) { return fields.find(c) != std::string::npos; };
  for (const auto& l : listed) {
    field('p', std::to_string(l.process->pid));
    if (wants('c')) field('c', l.process->name);
    end_set();
    for (const auto& f : l.files) {
      field('f', f.fd);
      if (wants('t')) field('t', f.type);
      if (wants('n')) field('n', f.field_name);
      if (wants('T') && !f.tcp_state.empty()) field('T', "ST=" + f.tcp_state);
      end_set();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  st::record_call(kTool, args);
  if (auto status = st::apply_control(kTool, args)) return *status;

  bool and_mode = false, terse = false, fields_mode = false, nul = false;
  std::string fields;
  std::vector<long> pids;
  std::vector<InetSpec> inets;
  std::set<std::string> states;
  std::set<std::string> fd_filter;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') return usage("file names are not supported here: " + a);
    for (std::size_t k = 1; k < a.size(); ++k) {
      const char c = a[k];
      if (c == 'n' || c == 'P' || c == 'l' || c == 'w') continue;
      if (c == 'a') {
        and_mode = true;
        continue;
      }
      if (c == 't') {
        terse = true;
        continue;
      }
      if (c == 'F') {
        fields_mode = true;
        fields = a.substr(k + 1);
        nul = fields.find('0') != std::string::npos;
        break;
      }
      if (c == 'i') {
        std::string v = a.substr(k + 1);
        if (v.empty() && i + 1 < args.size() && !args[i + 1].starts_with("-")) v = args[++i];
        InetSpec spec;
        if (!v.empty() && !parse_inet(v, spec)) return usage("unacceptable Internet address: " + v);
        inets.push_back(spec);
        break;
      }
      if (c == 'p' || c == 's' || c == 'd') {
        std::string v = a.substr(k + 1);
        if (v.empty()) {
          if (++i >= args.size()) return usage("no value given for -" + std::string(1, c));
          v = args[i];
        }
        std::vector<std::string> parts;
        std::size_t start = 0;
        if (c == 's') {
          // -s TCP:LISTEN[,ESTABLISHED]
          const auto colon = v.find(':');
          if (colon == std::string::npos || v.substr(0, colon) != "TCP")
            return usage("unsupported protocol state: " + v);
          start = colon + 1;
        }
        while (start <= v.size()) {
          const auto comma = v.find(',', start);
          parts.push_back(v.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
          start = comma == std::string::npos ? v.size() + 1 : comma + 1;
        }
        for (const auto& part : parts) {
          if (c == 'p') {
            if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos)
              return usage("illegal process ID: " + part);
            pids.push_back(std::stol(part));
          } else if (c == 's') {
            states.insert(part);
          } else {
            fd_filter.insert(part);
          }
        }
        break;
      }
      return usage("unknown option: -" + std::string(1, c));
    }
  }
  if (!states.empty() && inets.empty()) return usage("-s TCP needs -i");

  // Read only the files that can be listed: text files are never Internet files, and with -a a
  // pid list bounds the processes.
  st::FileRequest request;
  request.text = (fd_filter.empty() || fd_filter.count("txt")) && (inets.empty() || (!and_mode && !pids.empty()));
  request.sockets = fd_filter.empty() || fd_filter.size() > fd_filter.count("txt");
  if (!pids.empty() && (and_mode || inets.empty()))
    for (long pid : pids) request.only.push_back(static_cast<pid_t>(pid));
  const auto processes = st::load_processes(request);
  const bool admin = st::simulated_admin();
  std::vector<bool> pid_found(pids.size(), false), inet_found(inets.size(), false);
  std::vector<Listed> listed;
  const bool selective = !pids.empty() || !inets.empty();
  for (const auto& p : processes) {
    if (p.root && !admin) continue;  // another user's process: not visible to this user
    const auto pid_it = std::find(pids.begin(), pids.end(), static_cast<long>(p.pid));
    const bool pid_selected = pid_it != pids.end();
    Listed entry{&p, {}};
    auto consider = [&](File f, const st::Socket* sock) {
      if (!fd_filter.empty() && !fd_filter.count(f.fd)) return;
      std::vector<std::size_t> matched;
      if (sock) {
        for (std::size_t i = 0; i < inets.size(); ++i)
          if (inet_matches(inets[i], *sock) && (states.empty() || states.count(sock->state))) matched.push_back(i);
      }
      const bool inet_selected = !matched.empty();
      bool take;
      if (!selective)
        take = true;
      else if (and_mode)
        take = (pids.empty() || pid_selected) && (inets.empty() || inet_selected);
      else
        take = pid_selected || inet_selected;
      // The state filter drops TCP sockets in other states even where -p chose the process.
      if (take && sock && !states.empty() && !states.count(sock->state)) take = false;
      if (!take) return;
      if (pid_selected) pid_found[pid_it - pids.begin()] = true;
      for (std::size_t i : matched) inet_found[i] = true;
      entry.files.push_back(std::move(f));
    };
    for (const auto& t : p.txt) consider(text_file(t), nullptr);
    for (const auto& s : p.sockets) consider(socket_file(s), &s);
    if (!entry.files.empty()) listed.push_back(std::move(entry));
  }

  if (terse) {
    for (const auto& l : listed) std::printf("%d\n", static_cast<int>(l.process->pid));
  } else if (fields_mode) {
    print_fields(listed, fields, nul);
  } else if (!listed.empty()) {
    print_listing(listed);
  }
  bool missing = listed.empty();
  for (bool f : pid_found) missing = missing || !f;
  for (bool f : inet_found) missing = missing || !f;
  return missing ? 1 : 0;
}

// Stands in for ps: -p PID and -ax (also as -axo) with -o KEYWORD[=header] for the keywords
// command, comm, lstart, pid and user, over the processes of the process model (the machine's own
// and the simulated ones of processes.state.json). As on macOS, comm is argv[0] as the program was
// started, lstart is strftime's %c in a 28-column field, and a -p that finds nothing prints nothing
// and exits 1. Every call is recorded in ps.calls; ps.control.json makes it fail or hang.
#include <clocale>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "standins/macos/process_model.h"
#include "standins/macos/standin_state.h"

namespace st = velmoran::standins;

namespace {

constexpr const char* kTool = "ps";

struct Column {
  std::string keyword;
  std::string header;
};

int usage() {
  std::fputs(
      "usage: ps [-AaCcEefhjlMmrSTvwXx] [-O fmt | -o fmt] [-G gid[,gid...]]\n"
      "          [-g grp[,grp...]] [-u [uid,uid...]]\n"
      "          [-p pid[,pid...]] [-t tty[,tty...]] [-U user[,user...]]\n"
      "       ps [-L]\n",
      stderr);
  return 1;
}

std::string value(const st::Process& p, const std::string& keyword) {
  if (keyword == "pid") return std::to_string(p.pid);
  if (keyword == "user") return p.user;
  if (keyword == "lstart") {
    char buf[64] = {};
    std::tm tm{};
    localtime_r(&p.start_time, &tm);
    std::strftime(buf, sizeof buf, "%c", &tm);
    return buf;
  }
  // command and comm: without a readable argument area the short name in parentheses.
  if (p.zombie) return "<defunct>";
  if (p.argv_unreadable || p.argv.empty()) return "(" + p.name + ")";
  return keyword == "comm" ? p.argv[0] : fmt::format("{}", fmt::join(p.argv, " "));
}

// The default header and whether the column is right-aligned.
std::pair<std::string, bool> column_title(const std::string& keyword) {
  if (keyword == "pid") return {"PID", true};
  if (keyword == "user") return {"USER", false};
  if (keyword == "lstart") return {"STARTED", false};
  if (keyword == "comm") return {"COMM", false};
  return {"COMMAND", false};
}

// Parses one -o list ("command=", "pid,comm=", "lstart=Started").
bool add_columns(const std::string& list, std::vector<Column>& columns) {
  std::size_t start = 0;
  while (start <= list.size()) {
    // A header after "=" runs to the end of the list.
    const auto eq = list.find('=', start);
    const auto comma = list.find(',', start);
    std::string keyword;
    std::string header;
    bool has_header = false;
    if (eq != std::string::npos && (comma == std::string::npos || eq < comma)) {
      keyword = list.substr(start, eq - start);
      header = list.substr(eq + 1);
      has_header = true;
      start = list.size() + 1;
    } else {
      keyword = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      start = comma == std::string::npos ? list.size() + 1 : comma + 1;
    }
    if (keyword == "args") keyword = "command";
    if (keyword != "command" && keyword != "comm" && keyword != "lstart" && keyword != "pid" && keyword != "user") {
      std::fprintf(stderr, "ps: %s: keyword not found\nps: no valid keywords; valid keywords:\n", keyword.c_str());
      return false;
    }
    columns.push_back({keyword, has_header ? header : column_title(keyword).first});
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  st::record_call(kTool, args);
  if (auto status = st::apply_control(kTool, args)) return *status;
  std::setlocale(LC_ALL, "");
  bool all = false;
  std::vector<long> pids;
  std::vector<Column> columns;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') return usage();
    for (std::size_t k = 1; k < a.size(); ++k) {
      const char c = a[k];
      if (c == 'a' || c == 'x' || c == 'A' || c == 'e') {
        all = all || c != 'x';
      } else if (c == 'p' || c == 'o') {
        // The value is the rest of this word or the next word.
        std::string v = a.substr(k + 1);
        if (v.empty()) {
          if (++i >= args.size()) return usage();
          v = args[i];
        }
        if (c == 'o') {
          if (!add_columns(v, columns)) return 1;
        } else {
          std::size_t start = 0;
          while (start <= v.size()) {
            const auto comma = v.find(',', start);
            const std::string one = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            if (one.empty() || one.find_first_not_of("0123456789") != std::string::npos) {
              std::fprintf(stderr, "ps: illegal process id: %s\n", one.c_str());
              return usage();
            }
            pids.push_back(std::stol(one));
            start = comma == std::string::npos ? v.size() + 1 : comma + 1;
          }
        }
        break;
      } else {
        return usage();
      }
    }
  }
  if (columns.empty()) columns = {{"pid", "PID"}, {"command", "COMMAND"}};

  std::vector<st::Process> shown;
  for (auto& p : st::load_processes()) {
    bool wanted = all;
    for (long pid : pids) wanted = wanted || p.pid == pid;
    if (wanted) shown.push_back(std::move(p));
  }

  // Every column but the last is padded to its widest entry; the last is never cut.
  std::vector<std::vector<std::string>> rows;
  for (const auto& p : shown) {
    std::vector<std::string> row;
    for (const auto& c : columns) row.push_back(value(p, c.keyword));
    rows.push_back(row);
  }
  bool any_header = false;
  for (const auto& c : columns) any_header = any_header || !c.header.empty();
  std::vector<std::size_t> widths(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    widths[i] = columns[i].header.size();
    if (columns[i].keyword == "lstart") widths[i] = std::max<std::size_t>(widths[i], 28);
    for (const auto& r : rows) widths[i] = std::max(widths[i], r[i].size());
  }
  auto print_row = [&](const std::vector<std::string>& cells) {
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) line += ' ';
      const bool last = i + 1 == cells.size();
      const bool right = column_title(columns[i].keyword).second;
      const std::size_t pad = widths[i] > cells[i].size() ? widths[i] - cells[i].size() : 0;
      if (right)
        line += std::string(pad, ' ') + cells[i];
      else
        line += cells[i] + ((last && columns[i].keyword != "lstart") ? std::string() : std::string(pad, ' '));
    }
    std::puts(line.c_str());
  };
  if (any_header) {
    std::vector<std::string> headers;
    for (const auto& c : columns) headers.push_back(c.header);
    print_row(headers);
  }
  for (const auto& r : rows) print_row(r);
  // A process list that names pids fails when none of them is there.
  return !pids.empty() && shown.empty() ? 1 : 0;
}

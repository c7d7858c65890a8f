#pragma once
// The processes and TCP sockets that ps and lsof report: the machine's own processes (read from
// /proc) together with simulated ones from processes.state.json:
//   {"live": true | false | [pid, …],
//    "processes": [{"pid": 12345, "argv": ["/Applications/…/engine", "-d", "…"], "name": "engine",
//                   "user": "alice", "root": false, "start_time": 1772703667, "zombie": false,
//                   "argv_unreadable": false, "txt": ["…/engine", "/usr/lib/dyld"],
//                   "sockets": [{"fd": 9, "family": "IPv4", "local": "127.0.0.1:7890",
//                                "remote": "", "state": "LISTEN", "device": "0x…"}]}]}
// "live" chooses which of the machine's processes take part: all (the default), none, or the
// listed pids; the calling stand-in itself always does. A simulated process hides a live one of
// the same pid.
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace velmoran::standins {

struct Socket {
  int fd = 0;
  bool v6 = false;
  std::string local;   // "127.0.0.1:7890", "[::1]:7890", "*:7890"
  std::string remote;  // empty while listening
  std::string state;   // LISTEN, ESTABLISHED, …
  std::uint64_t device = 0;
  int local_port() const;
  int remote_port() const;
};

struct Process {
  pid_t pid = 0;
  std::vector<std::string> argv;
  std::string name;  // the kernel's short command name
  std::string user;
  bool root = false;  // owned by root or another user: hidden from lsof unless run as administrator
  std::time_t start_time = 0;
  bool zombie = false;
  bool argv_unreadable = false;
  std::vector<std::string> txt;  // the executable first, then the other mapped files
  std::vector<Socket> sockets;
};

// Which open files to read for the machine's own processes (simulated ones always carry theirs).
struct FileRequest {
  bool text = false;
  bool sockets = false;
  std::vector<pid_t> only;  // read files of these pids only; empty: of every process
};

// Every taking-part process in pid order.
std::vector<Process> load_processes(const FileRequest& files = {});

// The login name of a user id (its number when it has none).
std::string user_name(uid_t uid);

}  // namespace velmoran::standins

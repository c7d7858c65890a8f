// test-label: standins
// lsof and ps: the invocations the application makes, answered as the macOS tools answer them,
// over simulated processes and over this test's own process and sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "standins/macos/conformance_support.h"

namespace velmoran::standins::conformance {
namespace {

// Leaves out "remote", which the model then takes as empty. The device is given explicitly because
// the full lsof table prints it and the expected text must match exactly.
json listener(int fd, const std::string& family, const std::string& local, const std::string& device) {
  return {{"fd", fd}, {"family", family}, {"local", local}, {"state", "LISTEN"}, {"device", device}};
}

// The reference's engine: pid 12345 of alice, listening on 7890 over IPv4 and IPv6.
json engine(json extra = json::object()) {
  json p = {{"pid", 12345},
            {"argv", {"/Applications/Example.app/Contents/MacOS/engine", "-d", "/Users/alice/data"}},
            {"user", "alice"},
            {"txt", {"/Applications/Example.app/Contents/MacOS/engine", "/usr/lib/dyld"}},
            {"sockets", json::array({listener(9, "IPv4", "127.0.0.1:7890", "0x82a93244c5435ea6"),
                                     listener(10, "IPv6", "[::1]:7890", "0xe8d5d489f5d47b2d")})}};
  // Keys in extra replace those above as a whole: passing "sockets" would drop both listeners,
  // while {"root", true} just adds a key.
  p.update(extra);
  return p;
}

// Sets no user, name or txt. The model takes the name from the last part of argv[0], so "curl"
// comes back from "/usr/bin/curl".
json client(int pid, const std::string& name, json sockets) {
  return {{"pid", pid}, {"argv", {"/usr/bin/" + name}}, {"sockets", std::move(sockets)}};
}

// No device here: the model derives one from pid and fd, and the field output these connections
// are checked with does not show it.
json established(int fd, const std::string& family, const std::string& local, const std::string& remote) {
  return {{"fd", fd}, {"family", family}, {"local", local}, {"remote", remote}, {"state", "ESTABLISHED"}};
}

using ProcessTools = StandinTest;

// The engine's two listeners give two rows in the table, yet -t prints its pid once.
TEST_F(ProcessTools, LsofAnswersTheApplicationsFlagSets) {
  // "live": false keeps the machine's own processes out, so a real listener on port 7890 cannot
  // disturb the expected output.
  write("processes.state.json", {{"live", false}, {"processes", json::array({engine()})}});
  check("lsof", {
                    {{"-n", "-P", "-i", "TCP:7890", "-sTCP:LISTEN"},
                     "COMMAND   PID  USER   FD   TYPE             DEVICE SIZE/OFF NODE NAME\n"
                     "engine  12345 alice    9u  IPv4 0x82a93244c5435ea6      0t0  TCP 127.0.0.1:7890 (LISTEN)\n"
                     "engine  12345 alice   10u  IPv6 0xe8d5d489f5d47b2d      0t0  TCP [::1]:7890 (LISTEN)\n",
                     "",
                     0},
                    {{"-t", "-nP", "-i", "TCP:7890", "-sTCP:LISTEN"}, "12345\n", "", 0},
                    {{"-t", "-nP", "-a", "-p", "12345", "-i", "TCP:7890", "-sTCP:LISTEN"}, "12345\n", "", 0},
                    {{"-a", "-p", "12345", "-d", "txt", "-Fn"},
                     "p12345\nftxt\nn/Applications/Example.app/Contents/MacOS/engine\nftxt\nn/usr/lib/dyld\n",
                     "",
                     0},
                    {{"-nP", "-a", "-p", "12345", "-i", "TCP:7890", "-sTCP:LISTEN", "-Fp"}, "p12345\nf9\nf10\n", "", 0},
                    // Nothing matches: nothing printed, status 1.
                    {{"-n", "-P", "-i", "TCP:7999", "-sTCP:LISTEN"}, "", "", 1},
                    {{"-t", "-nP", "-i", "TCP:7999", "-sTCP:LISTEN"}, "", "", 1},
                    {{"-t", "-nP", "-a", "-p", "999", "-i", "TCP:7890", "-sTCP:LISTEN"}, "", "", 1},
                    {{"-nP", "-a", "-p", "12345", "-i", "TCP:7891", "-sTCP:LISTEN", "-Fp"}, "", "", 1},
                    {{"-a", "-p", "999", "-d", "txt", "-Fn"}, "", "", 1},
                    {{"-F0pcn", "-nP", "-iTCP", "-sTCP:ESTABLISHED"}, "", "", 1},
                });

  // The established connections, with NUL terminators and a line feed ending each set.
  write("processes.state.json",
        {{"live", false},
         {"processes",
          json::array({engine(), client(12399, "curl",
                                        json::array({established(5, "IPv4", "127.0.0.1:50000", "127.0.0.1:7890"),
                                                     established(6, "IPv6", "[::1]:50001", "[::1]:7890")}))})}});
  using namespace std::string_literals;
  // The s suffix makes a std::string with its full length; a plain literal would end at the first
  // NUL. A digit from 0 to 7 directly after \0 would be read as part of the escape, so mind this
  // when changing the text. The engine does not appear because its sockets are in state LISTEN.
  check("lsof", {{{"-F0pcn", "-nP", "-iTCP", "-sTCP:ESTABLISHED"},
                  "p12399\0ccurl\0\nf5\0n127.0.0.1:50000->127.0.0.1:7890\0\nf6\0n[::1]:50001->[::1]:7890\0\n"s,
                  "",
                  0}});
}

// Runs the same query twice over one state: directly, where the process marked root is hidden and
// the status is 1, and through osascript as an administrator script, where its pid is printed.
TEST_F(ProcessTools, LsofShowsAnotherUsersProcessOnlyToTheAdministrator) {
  write("processes.state.json", {{"live", false}, {"processes", json::array({engine({{"root", true}})})}});
  check("lsof", {{{"-t", "-nP", "-i", "TCP:7890", "-sTCP:LISTEN"}, "", "", 1}});
  const std::string script = shell_line("lsof", {"-t", "-nP", "-i", "TCP:7890", "-sTCP:LISTEN"});
  const auto admin = run("osascript", {"-e", admin_applescript(script)});
  EXPECT_EQ(admin.out, "12345\n");
  EXPECT_EQ(admin.exit_code, 0);
}

// This test's own process, seen through /proc: a listening socket and a connection to it.
TEST_F(ProcessTools, LsofReadsTheMachinesOwnSockets) {
  // Descriptors are close-on-exec, so the tools started below do not inherit them and show up as
  // further owners of the same sockets.
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so parallel runs do not collide. getsockname below
  // reads back which one it chose.
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  const int client_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The connection completes before accept is called, since the kernel queues it on the listener.
  // That is why one thread can play both ends.
  ASSERT_EQ(::connect(client_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  sockaddr_in client_addr{};
  len = sizeof client_addr;
  ASSERT_EQ(::getsockname(client_fd, reinterpret_cast<sockaddr*>(&client_addr), &len), 0);
  const int accepted = ::accept(server, nullptr, nullptr);
  ASSERT_GE(accepted, 0);

  const std::string pid = std::to_string(::getpid());
  // Limits the live processes to this test's pid, apart from the tool's own. Connections of other
  // programs on the machine would otherwise appear in the unfiltered query below.
  write("processes.state.json", {{"live", {::getpid()}}});
  check("lsof", {
                    {{"-t", "-nP", "-a", "-p", pid, "-i", "TCP:" + port, "-sTCP:LISTEN"}, pid + "\n", "", 0},
                    {{"-nP", "-a", "-p", pid, "-i", "TCP:" + port, "-sTCP:LISTEN", "-Fp"},
                     "p" + pid + "\nf" + std::to_string(server) + "\n",
                     "",
                     0},
                });
  const auto text = run("lsof", {"-a", "-p", pid, "-d", "txt", "-Fn"});
  EXPECT_EQ(text.exit_code, 0);
  // Compares just the beginning: the executable must come first, while the shared libraries after
  // it differ from machine to machine.
  EXPECT_TRUE(text.out.starts_with("p" + pid + "\nftxt\nn" + fs::read_symlink("/proc/self/exe").string() + "\n"))
      << text.out;
  const auto connections = run("lsof", {"-F0pcn", "-nP", "-iTCP", "-sTCP:ESTABLISHED"});
  EXPECT_EQ(connections.exit_code, 0);
  // Seen from the client's descriptor, the local end is the client's port and the remote end is
  // the server's.
  const std::string out_name = "127.0.0.1:" + std::to_string(ntohs(client_addr.sin_port)) + "->127.0.0.1:" + port;
  using namespace std::string_literals;
  // Searches instead of comparing the whole output, because the accepted descriptor is an
  // established socket of this process too and is listed with the two ends swapped.
  EXPECT_NE(connections.out.find("f" + std::to_string(client_fd) + "\0n"s + out_name + "\0\n"s), std::string::npos);
  EXPECT_TRUE(connections.out.starts_with("p" + pid + "\0c"s)) << connections.out;

  ::close(accepted);
  ::close(client_fd);
  ::close(server);
  // With the descriptors closed no fd link leads to the sockets any more, so the listener is gone
  // even if the kernel still keeps a row for the closed connection.
  check("lsof", {{{"-t", "-nP", "-a", "-p", pid, "-i", "TCP:" + port, "-sTCP:LISTEN"}, "", "", 1}});
}

TEST_F(ProcessTools, PsAnswersTheApplicationsKeywords) {
  // One entry for each way ps names a process: a full argument list, a relative argv[0], a zombie,
  // and one whose arguments cannot be read. The last has no argv, so its name must be given for
  // "(engine)" to appear.
  write("processes.state.json",
        {{"live", false},
         {"processes", json::array({engine(),
                                    {{"pid", 12346}, {"argv", {"./engine", "-d", "."}}},
                                    {{"pid", 12347}, {"argv", {"engine"}}, {"zombie", true}},
                                    {{"pid", 12348}, {"name", "engine"}, {"argv_unreadable", true}}})}});
  // lstart follows the locale and the time zone, so both are fixed to make its text exact.
  // engine() sets no start_time, so the expected date comes from the model's default.
  const std::vector<std::string> c_locale = {"LC_ALL=C", "TZ=UTC"};
  check("ps",
        {
            {{"-p", "12345", "-o", "command="},
             "/Applications/Example.app/Contents/MacOS/engine -d /Users/alice/data\n",
             "",
             0},
            {{"-p", "12345", "-o", "comm="}, "/Applications/Example.app/Contents/MacOS/engine\n", "", 0},
            // comm is argv[0] as the program was started.
            {{"-p", "12346", "-o", "comm="}, "./engine\n", "", 0},
            {{"-p", "12347", "-o", "comm="}, "<defunct>\n", "", 0},
            {{"-p", "12348", "-o", "command="}, "(engine)\n", "", 0},
            {{"-p", "12345", "-o", "lstart="}, "Thu Mar  5 09:41:07 2026    \n", "", 0},
            // A gone pid: nothing printed, status 1.
            {{"-p", "99999", "-o", "command="}, "", "", 1},
            {{"-p", "99999", "-o", "lstart="}, "", "", 1},
        },
        c_locale);

  // Every process in pid order, no header; ps is in its own list.
  const auto all = run("ps", {"-axo", "command="});
  EXPECT_EQ(all.exit_code, 0);
  const std::string simulated =
      "/Applications/Example.app/Contents/MacOS/engine -d /Users/alice/data\n./engine -d .\n<defunct>\n(engine)\n";
  // ps finds itself through /proc with the arguments it was started with. Its pid may be lower or
  // higher than the simulated ones, so its line may come before or after theirs.
  const std::string itself = standin_path("ps").string() + " -axo command=\n";
  EXPECT_TRUE(all.out == simulated + itself || all.out == itself + simulated) << all.out;
}

// Writes no processes state at first, so the child is found under the default that all live
// processes take part.
TEST_F(ProcessTools, PsReadsTheMachinesOwnProcesses) {
  platform::ProcessSpec spec;
  spec.program = "/bin/sleep";
  spec.args = {"30"};
  // The child sleeps for 30 seconds, so it outlives the checks; kill_group ends it early.
  auto child = platform::Child::spawn(spec, false);
  ASSERT_TRUE(child) << child.error();
  const std::string pid = std::to_string(child->pid());
  check("ps", {
                  {{"-p", pid, "-o", "comm="}, "/bin/sleep\n", "", 0},
                  {{"-p", pid, "-o", "command="}, "/bin/sleep 30\n", "", 0},
              });
  // The start time is not known in advance, so the test checks the shape of the line and not the
  // date.
  const auto started = run("ps", {"-p", pid, "-o", "lstart="}, {}, {"LC_ALL=C"});
  EXPECT_EQ(started.exit_code, 0);
  EXPECT_EQ(started.out.size(), 29u) << started.out;  // 24 characters, 4 blanks, a line feed
  EXPECT_TRUE(started.out.ends_with("    \n")) << started.out;
  // A pid the list is limited to that has gone is not there.
  write("processes.state.json", {{"live", {child->pid()}}});
  // The state now names the child's pid. While it runs the answer stays the same, which shows that
  // the empty result below comes from its end and not from the list.
  EXPECT_EQ(run("ps", {"-p", pid, "-o", "comm="}).out, "/bin/sleep\n");
  child->kill_group();
  // This needs the child gone from /proc and not merely dead: ps would print a remaining zombie as
  // "<defunct>" with status 0.
  check("ps", {{{"-p", pid, "-o", "comm="}, "", "", 1}});
}

}  // namespace
}  // namespace velmoran::standins::conformance

// test-label: monitor
// The owners of loopback connections: lsof's field output read for the wanted endpoint pairs, and
// whole runs against a scripted lsof from the tool-path table (its deadline, its output cap).
#include "app/monitor/connection_processes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/platform/tools/tool_paths.h"
#include "core/fs/test_support.h"

namespace velmoran::app::monitor {
namespace {

namespace fs = std::filesystem;
using bridge::ConnectionLookupKey;
using bridge::SocketAddress;
using namespace std::string_literals;

SocketAddress addr(std::string_view text) { return *parse_socket_address(text); }
ConnectionLookupKey key(std::string id, std::string_view source, std::string_view inbound) {
  return {std::move(id), addr(source), addr(inbound)};
}
// One process set: "p<pid>\0c<command>\0" then each file set "f<fd>\0n<name>\0".
std::string process(std::string_view pid, std::string_view command, std::initializer_list<std::string_view> names) {
  std::string out = "p" + std::string(pid) + '\0' + "c" + std::string(command) + '\0' + "\n";
  int fd = 10;
  for (auto n : names) out += "f" + std::to_string(fd++) + '\0' + "n" + std::string(n) + '\0' + "\n";
  return out;
}

TEST(ProcessResolver, FieldOutputNamesTheOneProcessOfEachPair) {
  const EndpointPair curl{addr("127.0.0.1:50000"), addr("127.0.0.1:7897")};
  const EndpointPair shared{addr("127.0.0.1:50001"), addr("127.0.0.1:7897")};
  const EndpointPair twice{addr("127.0.0.1:50002"), addr("127.0.0.1:7897")};
  const EndpointPair early{addr("127.0.0.1:50003"), addr("127.0.0.1:7897")};
  const EndpointPair v6{addr("[::1]:50004"), addr("[::1]:7897")};
  const std::string out =
      process("123", "curl", {"[::ffff:127.0.0.1]:50000->[::ffff:127.0.0.1]:7897", "127.0.0.1:7897->127.0.0.1:50009"}) +
      process("9", "engine", {"127.0.0.1:7897->127.0.0.1:50000"}) +  // the engine's own end: reversed
      process("200", "a", {"127.0.0.1:50001->127.0.0.1:7897", "127.0.0.1:50002->127.0.0.1:7897"}) +
      process("201", "b", {"127.0.0.1:50001->127.0.0.1:7897"}) +
      process("200", "a-again", {"127.0.0.1:50002->127.0.0.1:7897"}) +
      "p300\0f3\0n127.0.0.1:50003->127.0.0.1:7897\0\n"s +  // before any command
      "p\0cnopid\0n127.0.0.1:50003->127.0.0.1:7897\0\n"s +
      process("400", "ssh", {"[::1%1]:50004->[::1]:7897", "bogus->127.0.0.1:1", "127.0.0.1:5"});
  const auto found = parse_lsof_fields(out, {curl, shared, twice, early, v6});
  ASSERT_TRUE(found.contains(curl));
  EXPECT_EQ(found.at(curl), (std::pair<std::string, std::string>{"123", "curl"}));
  ASSERT_TRUE(found.contains(shared));
  EXPECT_FALSE(found.at(shared).has_value());
  EXPECT_EQ(found.at(twice)->second, "a");
  EXPECT_FALSE(found.contains(early));
  EXPECT_EQ(found.at(v6)->second, "ssh");
  EXPECT_EQ(found.size(), 4u);
}

class ResolverRuns : public ::testing::Test {
 protected:
  ~ResolverRuns() override { platform::set_tool_paths(platform::ToolPaths::platform_default()); }
  // A scripted lsof; `body` is shell text run after recording its arguments.
  void lsof(const std::string& body) {
    fs::create_directories(dir_.path() / "tools");
    const fs::path script = dir_.path() / "tools" / "lsof";
    core::fs::testing::put(script, "#!/bin/sh\necho \"$@\" > '" + (dir_.path() / "args").string() + "'\n" + body);
    ::chmod(script.c_str(), 0755);
    platform::set_tool_paths(platform::ToolPaths::in_directory(dir_.path() / "tools"));
  }
  // Writes `bytes` to a file the script prints.
  std::string print(const std::string& bytes) {
    const fs::path f = dir_.path() / ("out" + std::to_string(files_++));
    core::fs::testing::put(f, bytes);
    return "cat '" + f.string() + "'\n";
  }
  core::fs::testing::TempDir dir_;
  int files_ = 0;
};

TEST_F(ResolverRuns, KeysWithTheSameEndpointsGetTheSameProcess) {
  lsof(print(process("123", "curl", {"127.0.0.1:50000->127.0.0.1:7897"})));
  const auto a = key("a", "127.0.0.1:50000", "127.0.0.1:7897");
  const auto b = key("b", "127.0.0.1:50000", "127.0.0.1:7897");
  const auto other = key("c", "127.0.0.1:50001", "127.0.0.1:7897");
  const auto result = resolve_connection_processes({a, b, other}, {});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->size(), 2u);
  EXPECT_EQ(result->at(a), (bridge::ConnectionProcess{"curl", ""}));
  EXPECT_EQ(result->at(b).name, "curl");
  EXPECT_EQ(core::fs::testing::slurp(dir_.path() / "args"), "-F0pcn -nP -iTCP -sTCP:ESTABLISHED\n");
}

TEST_F(ResolverRuns, FailuresAnswerNothing) {
  const auto k = key("a", "127.0.0.1:50000", "127.0.0.1:7897");
  const std::string record = process("123", "curl", {"127.0.0.1:50000->127.0.0.1:7897"});
  // These runs end by themselves: a loaded machine may take longer than 500 ms to print 8 MiB.
  constexpr auto kRoomy = std::chrono::minutes(2);
  // A non-zero exit, however good the output.
  lsof(print(record) + "exit 1\n");
  EXPECT_TRUE(resolve_connection_processes_within({k}, kRoomy)->empty());
  // Exactly 8 MiB is read; one byte more is too much.
  lsof(print(record + std::string(kLsofOutputLimit - record.size(), '\n')));
  EXPECT_EQ(resolve_connection_processes_within({k}, kRoomy)->size(), 1u);
  lsof(print(record + std::string(kLsofOutputLimit + 1 - record.size(), '\n')));
  EXPECT_TRUE(resolve_connection_processes_within({k}, kRoomy)->empty());
  // Still running at the deadline: killed and reaped, with whatever it started.
  const fs::path pid = dir_.path() / "pid";
  lsof(print(record) + "echo $$ > '" + pid.string() + "'\nexec sleep 30\n");
  EXPECT_TRUE(resolve_connection_processes({k}, {})->empty());
  const pid_t sleeper = std::stoi(core::fs::testing::slurp(pid));
  EXPECT_EQ(::kill(sleeper, 0), -1);
  // No lsof at all.
  platform::set_tool_paths(platform::ToolPaths::in_directory(dir_.path() / "none"));
  EXPECT_TRUE(resolve_connection_processes({k}, {})->empty());
}

// The build tree's lsof stand-in, over this process's own loopback connection.
TEST_F(ResolverRuns, TheStandInLsofNamesThisProgram) {
  ::setenv("VELMORAN_STANDIN_STATE_DIR", dir_.path().c_str(), 1);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  sockaddr_in local{};
  len = sizeof local;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &len);
  const auto k =
      key("1", "127.0.0.1:" + std::to_string(ntohs(local.sin_port)), "127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  // The stand-in reads every process of the machine: more than 500 ms when the machine is loaded.
  const auto result = resolve_connection_processes_within({k}, std::chrono::minutes(2));
  const std::string own = core::fs::testing::slurp("/proc/self/comm");
  ::close(server);
  ::close(client);
  ::close(listener);
  ::unsetenv("VELMORAN_STANDIN_STATE_DIR");
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 1u);
  EXPECT_EQ(result->at(k).name + "\n", own);
}

}  // namespace
}  // namespace velmoran::app::monitor

// test-label: shell
#include "app/entry.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/data/instance_lock.h"
#include "core/sysproxy/journal.h"
#include "app/data/test_home.h"

using namespace velmoran::app;
using namespace velmoran::app::test_support;

// Checks how the first argument picks a process mode, and when the start-up self-heal restores a
// proxy journal or leaves it alone. The self-heal tests share a fixture with a temporary home and
// two hooks that record log lines and the journal handed to restore, so no real proxy setting is
// changed. Each writes a journal, runs the self-heal in this process, then reads what the hooks
// recorded. Real loopback sockets decide whether the journal's port has a listener.
TEST(ProcessModes, OnlyExactFirstArgumentsChooseAMode) {
  struct Case {
    std::vector<const char*> argv;
    ProcessMode mode;
  } cases[] = {
      {{"velmoran"}, ProcessMode::Application},
      {{"velmoran", "--script-worker"}, ProcessMode::ScriptWorker},
      {{"velmoran", "--kernel-guard", "/d"}, ProcessMode::CoreGuard},
      {{"velmoran", "--velmoran-native-tray"}, ProcessMode::StatusMenuHelper},
      {{"velmoran", "--script-worker-x"}, ProcessMode::Application},
      {{"velmoran", "--Script-Worker"}, ProcessMode::Application},
      {{"velmoran", " --kernel-guard"}, ProcessMode::Application},
      {{"velmoran", "--kernel"}, ProcessMode::Application},
      {{"velmoran", "x", "--script-worker"}, ProcessMode::Application},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_mode(static_cast<int>(c.argv.size()), c.argv.data()), c.mode) << c.argv.back();
}

// The self-heal reads the port with the journal's strict reader.
TEST(SelfHeal, JournalPort) {
  // Port 0 means nothing to heal. The bad numbers are ones a careless conversion would turn into a
  // plausible port: cut to 16 bits, 70000 becomes 4464 and -1 becomes 65535, and 7890.5 truncates
  // to 7890.
  struct Case {
    const char* journal;
    std::uint16_t port;
  } cases[] = {
      {R"({"port":7890,"snapshot":{}})", 7890},
      {R"({"port":65535})", 65535},
      {R"({"port":65536})", 0},
      {R"({"port":70000})", 0},
      {R"({"port":"7890"})", 0},
      {R"({"port":-1})", 0},
      {R"({"port":7890.5})", 0},
      {R"({"snapshot":{}})", 0},
      {R"([7890])", 0},
      {"not json", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(velmoran::core::sysproxy::journal_port(c.journal), c.port) << c.journal;
}

namespace {
// A loopback socket on a port of the system's choosing; answers the descriptor and the port.
std::pair<int, int> loopback_socket(bool listening) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The zeroed address leaves the port at 0, which makes bind pick a free one; getsockname below
  // reads it back.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  if (listening) {
    // Nobody calls accept: the kernel completes the handshake for a queued connection, which is
    // all the self-heal's probe needs.
    EXPECT_EQ(listen(fd, 1), 0);
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return {fd, ntohs(a.sin_port)};
}
}  // namespace

class SelfHealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hooks_.log = [this](const std::string& l) { lines_.push_back(l); };
    // Restore fails on purpose, so a test sees both that it was reached and that its error ends up
    // in the log.
    hooks_.restore = [this](velmoran::app::sysproxy::SysproxyController& s) -> velmoran::app::Result<> {
      restored_journal_ = s.journal_path();
      return velmoran::app::fail(velmoran::core::Message::verbatim("networksetup failed"));
    };
  }
  void journal(const std::string& text) { write_file(home_.data_dir() / "sysproxy-journal.json", text, 0600); }
  TempHome home_;
  SelfHealHooks hooks_;
  std::vector<std::string> lines_;
  std::optional<std::filesystem::path> restored_journal_;
};

TEST_F(SelfHealTest, PortWithoutListenerIsRestored) {
  // A port that was just free.
  auto [fd, port] = loopback_socket(false);
  // Closing the socket leaves the port without a listener, so the probe's connection is refused.
  close(fd);
  journal("{\"port\":" + std::to_string(port) + "}");
  self_heal_stale_system_proxy(home_.data_dir(), hooks_);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0],
            "stale system proxy: journal port " + std::to_string(port) + " has no listener; restoring settings");
  EXPECT_EQ(lines_[1], "stale system proxy restore failed: networksetup failed");
  EXPECT_EQ(restored_journal_, home_.data_dir() / "sysproxy-journal.json");
  // The lock was given back.
  EXPECT_TRUE(acquire_instance_lock(home_.data_dir()));
}

TEST_F(SelfHealTest, ListenerInvalidPortsLockAndMissingHomeRestoreNothing) {
  auto [fd, port] = loopback_socket(true);
  // The first journal is stopped by the live listener; the other three read as port 0 and return
  // before any probe.
  for (const std::string& j : {"{\"port\":" + std::to_string(port) + "}", std::string("{\"port\":\"1\"}"),
                               std::string("{\"port\":70000}"), std::string("{broken")}) {
    journal(j);
    self_heal_stale_system_proxy(home_.data_dir(), hooks_);
  }
  close(fd);
  {
    // This journal is valid, so the held lock is what ends the pass, before the text is even read.
    journal("{\"port\":1}");
    auto held = acquire_instance_lock(home_.data_dir());  // a running instance owns the proxy
    ASSERT_TRUE(held);
    self_heal_stale_system_proxy(home_.data_dir(), hooks_);
  }
  std::filesystem::remove(home_.data_dir() / "sysproxy-journal.json");
  // A directory under the journal's name passes stat but is not a regular file.
  std::filesystem::create_directory(home_.data_dir() / "sysproxy-journal.json");
  self_heal_stale_system_proxy(home_.data_dir(), hooks_);
  // Checked before the last call, because a missing directory does log a line. Nothing is reset
  // between the passes, so this covers them all.
  EXPECT_TRUE(lines_.empty());
  EXPECT_FALSE(restored_journal_);

  self_heal_stale_system_proxy(std::nullopt, hooks_);
  EXPECT_EQ(lines_,
            (std::vector<std::string>{"stale system proxy self-heal skipped: HOME/APPDATA missing or not absolute"}));
}

// The start-up check reads the journal through the journals' bound: one byte past it is nothing
// to heal, a journal of exactly the bound is read. Both are the same journal padded with blanks.
TEST_F(SelfHealTest, AJournalPastTheBoundIsNotRead) {
  auto [fd, port] = loopback_socket(false);
  close(fd);
  for (const std::uint64_t size :
       {velmoran::core::sysproxy::kJournalMaxBytes, velmoran::core::sysproxy::kJournalMaxBytes + 1}) {
    SCOPED_TRACE(size);
    // Without the reset, the value from the first size would still be set when the oversized
    // journal is checked.
    restored_journal_.reset();
    std::string text = "{\"port\":" + std::to_string(port) + "}";
    // JSON allows trailing blanks, so both sizes hold the same valid journal and only the length
    // differs.
    text.resize(size, ' ');
    journal(text);
    self_heal_stale_system_proxy(home_.data_dir(), hooks_);
    EXPECT_EQ(restored_journal_.has_value(), size <= velmoran::core::sysproxy::kJournalMaxBytes);
    // The self-heal leaves the file at its full length, whether or not it was read.
    EXPECT_EQ(std::filesystem::file_size(home_.data_dir() / "sysproxy-journal.json"), size);
  }
}

// test-label: exit
// What the application shows is what the engine runs, with the real executable and the stand-in
// engine: the routing mode after the engine was killed and restarted automatically, and after a
// light quit and the next start that adopts the engine; and the proxy settings TUN set aside, which
// stay set aside while the adopted engine keeps capturing.
#include <poll.h>

#include <mutex>

#include "app/engine/bridge/controller.h"
#include "app/engine/running_config.h"
#include "app/lifecycle/process_support.h"
#include "app/standin_app_test_support.h"
#include "standins/engine/testing/http_server.h"

namespace velmoran::app::lifecycle::process_tests {
namespace {

class RunningEngine : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    app_.emplace(home_);
    ASSERT_TRUE(app_->ready()) << app_->trace();
  }
  void TearDown() override {
    app_.reset();
    home_.kill_leftovers();
    ProcessTest::TearDown();
  }

  // What the engine of the descriptor says of itself.
  json engine_configs() {
    auto d = engine::read_core_descriptor(home_.data() / "runtime");
    if (!d) return json();
    auto r = bridge::controller_get_json({d->port, d->secret}, "/configs");
    return r ? *r : json();
  }
  std::string engine_mode() {
    const json c = engine_configs();
    return c.is_object() && c.contains("mode") ? c["mode"].get<std::string>() : "";
  }
  // An IPC command with arguments and its reply ("ok …" or "error …"), the next one traced for it.
  static std::string call(App& app, const std::string& name, const json& args) {
    const std::string prefix = "ipc-reply " + name + " ";
    auto count = [&] {
      const std::string t = app.trace();
      std::size_t n = 0;
      for (auto at = t.find(prefix); at != std::string::npos; at = t.find(prefix, at + 1)) ++n;
      return n;
    };
    const std::size_t before = count();
    app.send("ipc " + name + " " + args.dump());
    if (!eventually([&] { return count() > before; })) return "";
    const std::string t = app.trace();
    const auto at = t.rfind(prefix);
    return t.substr(at + prefix.size(), t.find('\n', at) - at - prefix.size());
  }
  bool running(App& app) { return app.ipc("core_status").rfind("ok {\"state\":\"Running\"", 0) == 0; }

  // Kills the engine of the descriptor with SIGKILL: true once another engine runs in its place and
  // the application reports it running.
  bool killed_and_restarted(App& app) {
    const pid_t killed = home_.engine_pid().value_or(0);
    home_.remember_engine();
    if (killed <= 0 || ::kill(killed, SIGKILL) != 0) return false;
    const bool back = eventually([&] {
      const auto pid = home_.engine_pid();
      return pid && *pid != killed && alive(*pid) && running(app);
    });
    home_.remember_engine();
    return back;
  }

  // The application again, with sing-box as the engine (the stand-in under that name; a copy of
  // it where a TUN copy is to be made of it, which takes an installed file, not a link).
  void use_singbox(bool installed_copy = false) {
    app_.reset();
    json store = json::parse(test_support::read_file(home_.data() / "store.json"));
    store["engine"]["engine"] = "singbox";
    std::ofstream(home_.data() / "store.json") << store.dump();
    fs::create_directories(home_.data() / "binaries");
    if (installed_copy)
      fs::copy_file(fs::canonical(kEngine), home_.data() / "binaries/sing-box");
    else
      fs::create_symlink(fs::canonical(kEngine), home_.data() / "binaries/sing-box");
    app_.emplace(home_);
    ASSERT_TRUE(app_->ready()) << app_->trace();
  }

  void quit_lightly() {
    app_->send("tray quit-light");
    EXPECT_EQ(app_->wait_exit(), 0);
    app_.reset();
  }

  Home home_;
  std::optional<App> app_;
};

TEST_F(RunningEngine, TheModeSurvivesAnAutomaticRestartAndAnAdoption) {
  ASSERT_EQ(app_->ipc("core_start"), "ok null");
  ASSERT_EQ(call(*app_, "set_core_mode", {{"mode", "global"}}), "ok null");
  ASSERT_EQ(engine_mode(), "global");

  // Killed: the engine comes back by itself, in the mode the user chose.
  ASSERT_TRUE(killed_and_restarted(*app_));
  EXPECT_EQ(engine_mode(), "global");
  EXPECT_EQ(app_->ipc("core_mode"), "ok \"global\"");

  // A light quit and the next start: the engine is adopted as it runs, and shown as it runs.
  ASSERT_EQ(call(*app_, "set_core_mode", {{"mode", "direct"}}), "ok null");
  const pid_t second = home_.engine_pid().value_or(0);
  quit_lightly();
  App next(home_);
  ASSERT_TRUE(next.ready());
  EXPECT_EQ(home_.engine_pid(), second);
  EXPECT_EQ(engine_mode(), "direct");
  EXPECT_EQ(next.ipc("core_mode"), "ok \"direct\"");

  // Killed again after the adoption: the restart keeps the adopted engine's mode.
  ASSERT_TRUE(killed_and_restarted(next));
  EXPECT_EQ(engine_mode(), "direct");
  EXPECT_EQ(next.ipc("core_mode"), "ok \"direct\"");
  next.send("tray quit");
  EXPECT_EQ(next.wait_exit(), 0);
}

// sing-box takes a mode only through rules that name it: the user's mode routes there as well,
// and a restart starts in it.
TEST_F(RunningEngine, OnSingBoxTheChosenModeTakesEffect) {
  use_singbox();

  ASSERT_EQ(app_->ipc("core_start"), "ok null");
  ASSERT_EQ(call(*app_, "set_core_mode", {{"mode", "direct"}}), "ok null");
  EXPECT_EQ(engine_mode(), "Direct");
  EXPECT_EQ(app_->ipc("core_mode"), "ok \"direct\"");

  ASSERT_TRUE(killed_and_restarted(*app_));
  EXPECT_EQ(engine_mode(), "Direct");
  app_->send("tray quit");
  EXPECT_EQ(app_->wait_exit(), 0);
}

// sing-box keeps the mode it last ran in (its cache file) and starts in it whatever its
// configuration says: the started engine runs the mode the application records.
TEST_F(RunningEngine, OnSingBoxAStartRunsTheRecordedModeNotTheCachedOne) {
  use_singbox();
  ASSERT_EQ(app_->ipc("core_start"), "ok null");
  ASSERT_EQ(call(*app_, "set_core_mode", {{"mode", "global"}}), "ok null");
  ASSERT_EQ(engine_mode(), "Global");
  ASSERT_EQ(call(*app_, "core_stop", json::object()), "ok null");
  // No engine runs: the mode is only recorded for the next start.
  ASSERT_EQ(call(*app_, "set_core_mode", {{"mode", "direct"}}), "ok null");
  ASSERT_EQ(call(*app_, "core_start", json::object()), "ok null");
  home_.remember_engine();
  EXPECT_EQ(engine_mode(), "Direct");
  EXPECT_EQ(app_->ipc("core_mode"), "ok \"direct\"");
  app_->send("tray quit");
  EXPECT_EQ(app_->wait_exit(), 0);
}

// core_status tells what the engine runs: the profile and its revision, the mode, the ports and
// TUN; an adopted engine is known by its descriptor, and one from an earlier version (without the
// profile) is shown with the profile unknown instead of the active one.
TEST_F(RunningEngine, CoreStatusShowsWhatTheEngineRuns) {
  ASSERT_EQ(app_->ipc("core_status"), "ok {\"state\":\"Stopped\",\"running\":null}");
  ASSERT_EQ(app_->ipc("core_start"), "ok null");
  ASSERT_EQ(call(*app_, "set_core_mode", {{"mode", "global"}}), "ok null");
  const json store = json::parse(test_support::read_file(home_.data() / "store.json"));
  const std::string revision = engine::profile_revision(store["profiles"][0]["content"].get<std::string>());
  auto shown = [](App& app) {
    const std::string reply = call(app, "core_status", json::object());
    return reply.rfind("ok ", 0) == 0 ? json::parse(reply.substr(3)) : json();
  };
  const json running = shown(*app_)["running"];
  ASSERT_TRUE(running.is_object()) << running;
  EXPECT_EQ(running["profile_id"], "p");
  EXPECT_EQ(running["profile_revision"], revision);
  EXPECT_EQ(running["mode"], "global");
  EXPECT_EQ(running["mixed_port"], home_.port());
  EXPECT_EQ(running["controller_port"], engine::read_core_descriptor(home_.data() / "runtime")->port);
  EXPECT_EQ(running["tun"], false);
  EXPECT_FALSE(running.contains("secret"));

  // Adopted after a light quit: the same value, the profile from the descriptor.
  quit_lightly();
  {
    App next(home_);
    ASSERT_TRUE(next.ready());
    EXPECT_EQ(shown(next)["running"], running);
    next.send("tray quit-light");
    EXPECT_EQ(next.wait_exit(), 0);
  }
  // A descriptor written without the profile: adopted all the same, the profile unknown.
  auto d = engine::read_core_descriptor(home_.data() / "runtime");
  ASSERT_TRUE(d);
  d->profile_id.reset();
  d->profile_revision.reset();
  std::ofstream(engine::descriptor_path(home_.data() / "runtime")) << engine::descriptor_text(*d);
  App last(home_);
  ASSERT_TRUE(last.ready());
  EXPECT_EQ(home_.engine_pid(), static_cast<pid_t>(d->pid));
  const json adopted = shown(last)["running"];
  EXPECT_TRUE(adopted["profile_id"].is_null()) << adopted;
  EXPECT_TRUE(adopted["profile_revision"].is_null()) << adopted;
  EXPECT_EQ(adopted["mode"], "global");
  last.send("tray quit");
  EXPECT_EQ(last.wait_exit(), 0);
}

// A listener that takes a port once its engine is gone: it keeps the head of every request (an
// HTTP request or a stream's upgrade) and closes the connection.
class Stranger {
 public:
  explicit Stranger(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is free once the kernel has closed the dead engine's sockets.
    bound_ = eventually([&] { return ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0; }, 10s) &&
             ::listen(fd_, 64) == 0;
    if (bound_) thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~Stranger() {
    thread_ = {};
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  std::vector<std::string> heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      for (int i = 0; i < 40 && head.find("\r\n\r\n") == std::string::npos; ++i) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 50) != 1) continue;
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      ::close(c);
      std::lock_guard lock(mu_);
      heads_.push_back(std::move(head));
    }
  }
  int fd_ = -1;
  bool bound_ = false;
  std::mutex mu_;
  std::vector<std::string> heads_;
  std::jthread thread_;
};

// After a light quit and the start that adopts the engine, the engine is killed and a stranger
// takes its controller port before the application has seen the death: nothing that carries the
// secret reaches the stranger, neither the DNS diagnosis nor a stream that reconnects.
TEST_F(RunningEngine, AStrangerOnADeadEnginesPortIsSentNoSecret) {
  ASSERT_EQ(app_->ipc("core_start"), "ok null");
  quit_lightly();
  App next(home_);
  ASSERT_TRUE(next.ready());
  const auto d = engine::read_core_descriptor(home_.data() / "runtime");
  ASSERT_TRUE(d);
  ASSERT_EQ(home_.engine_pid(), static_cast<pid_t>(d->pid));
  std::this_thread::sleep_for(1s);  // the streams that run while an engine runs have connected
  home_.remember_engine();
  ASSERT_EQ(::kill(static_cast<pid_t>(d->pid), SIGKILL), 0);
  Stranger stranger(d->port);
  ASSERT_TRUE(stranger.bound());
  EXPECT_NE(call(next, "diagnose_dns", {{"domain", "example.com"}, {"recordType", "A"}}), "");
  // The adopted engine's watch sees the death within 3 s; the streams' reconnects come meanwhile.
  ASSERT_TRUE(
      eventually([&] { return next.ipc("core_status").find("\"state\":\"Running\"") == std::string::npos; }, 30s));
  std::this_thread::sleep_for(2s);
  std::size_t with_secret = 0;
  std::string seen;
  for (const auto& head : stranger.heads()) {
    seen += head.substr(0, head.find("\r\n")) + "\n";
    if (head.find(d->secret) != std::string::npos) ++with_secret;
  }
  EXPECT_EQ(with_secret, 0u) << seen;
  next.send("tray quit");
  EXPECT_EQ(next.wait_exit(), 0);
}

// The automatic update runs on the scheduler's own thread, which serves no user: when the update of
// the active profile restarts a TUN engine whose privileged copy has gone, no administrator dialog
// appears; the copy is left to the user's own switch.
TEST_F(RunningEngine, TheSchedulerRaisesNoAdministratorDialog) {
  if (::geteuid() != 0) GTEST_SKIP() << "the TUN copy's administrator script needs root here";
  std::atomic<int> served{0};
  standin::test::LoopbackHttpServer server([&](const standin::test::HttpRequest&) {
    ++served;
    return standin::test::engine_reply::raw(200, {"Content-Type: text/plain"},
                                            test_support::standin_profile_text(home_.port(), "fresh"));
  });
  app_.reset();
  json store = json::parse(test_support::read_file(home_.data() / "store.json"));
  store["engine"]["engine"] = "singbox";
  store["profiles"][0]["kind"] = "remote";
  store["profiles"][0]["url"] = server.url("/sub");
  store["profiles"][0]["update_interval_min"] = 1;  // due at the scheduler's first pass
  std::ofstream(home_.data() / "store.json") << store.dump();
  fs::create_directories(home_.data() / "binaries");
  fs::copy_file(fs::canonical(kEngine), home_.data() / "binaries/sing-box");
  app_.emplace(home_);
  ASSERT_TRUE(app_->ready()) << app_->trace();
  ASSERT_EQ(app_->ipc("core_start"), "ok null");
  ASSERT_EQ(call(*app_, "set_tun", {{"enable", true}}), "ok null");  // the user's switch: one dialog
  home_.remember_engine();
  const auto dialogs = [&] {
    std::ifstream in(home_.standins() / "osascript.calls");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("administrator privileges") != std::string::npos;
    return n;
  };
  const std::size_t asked = dialogs();
  ASSERT_GE(asked, 1u);
  fs::remove_all(home_.data() / "tun-binaries");
  ASSERT_EQ(served.load(), 0) << "the scheduler's first pass came before the copy was removed";

  // The first pass comes 30 s after the start; the restart it causes needs a new copy.
  ASSERT_TRUE(eventually([&] {
    return served.load() > 0 &&
           (dialogs() > asked ||
            call(*app_, "notification_snapshot", json::object())
                    .find("Background operation requires administrator authorization") != std::string::npos);
  })) << call(*app_, "notification_snapshot", json::object());
  EXPECT_EQ(dialogs(), asked) << "the scheduler raised an administrator dialog";
  std::error_code ec;
  for (fs::recursive_directory_iterator it(home_.data() / "tun-binaries", ec), end; !ec && it != end; it.increment(ec))
    EXPECT_FALSE(it->is_regular_file()) << "a TUN copy was made: " << it->path();
  app_->send("tray quit");
  EXPECT_EQ(app_->wait_exit(), 0);
}

// sing-box's controller reports no TUN state (`tun` is null): an adopted sing-box engine that
// captures is shown with TUN on, as the configuration it was started with says.
TEST_F(RunningEngine, AnAdoptedSingBoxEngineIsShownWithTheTunItRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "the TUN copy's administrator script needs root here";
  use_singbox(true);
  ASSERT_EQ(app_->ipc("core_start"), "ok null");
  ASSERT_EQ(call(*app_, "set_tun", {{"enable", true}}), "ok null");
  home_.remember_engine();
  auto running = [](App& app) {
    const std::string reply = call(app, "core_status", json::object());
    return reply.rfind("ok ", 0) == 0 ? json::parse(reply.substr(3))["running"] : json();
  };
  ASSERT_EQ(running(*app_)["tun"], true) << running(*app_);
  ASSERT_TRUE(engine_configs()["tun"].is_null()) << "the stand-in reports TUN as sing-box does";
  const pid_t engine = home_.engine_pid().value_or(0);

  quit_lightly();
  App next(home_);
  ASSERT_TRUE(next.ready());
  EXPECT_EQ(home_.engine_pid(), engine);
  EXPECT_EQ(running(next)["tun"], true) << running(next);
  next.send("tray quit");
  EXPECT_EQ(next.wait_exit(), 0);
}

TEST_F(RunningEngine, AnAdoptedTunEngineKeepsTheProxiesItSetAside) {
  if (::geteuid() != 0) GTEST_SKIP() << "the TUN copy's administrator script needs root here";
  // The TUN copy is made of an installed engine file, not of the build's link to it.
  app_.reset();
  fs::create_directories(home_.data() / "binaries");
  fs::copy_file(fs::canonical(kEngine), home_.data() / "binaries/mihomo");
  home_.set_engine(home_.data() / "binaries/mihomo");
  app_.emplace(home_);
  ASSERT_TRUE(app_->ready()) << app_->trace();
  ASSERT_EQ(app_->ipc("core_start"), "ok null");
  ASSERT_EQ(call(*app_, "set_tun", {{"enable", true}}), "ok null");
  home_.remember_engine();
  ASSERT_FALSE(home_.reported().at("Wi-Fi").web);
  ASSERT_TRUE(fs::exists(home_.data() / "tun-proxy-journal.json"));
  const pid_t engine = home_.engine_pid().value_or(0);

  quit_lightly();
  App next(home_);
  ASSERT_TRUE(next.ready());
  EXPECT_EQ(home_.engine_pid(), engine);
  ASSERT_TRUE(engine_configs()["tun"]["enable"].is_boolean());
  EXPECT_TRUE(engine_configs()["tun"]["enable"].get<bool>());
  // TUN still captures: the user's proxies stay set aside and the journal that puts them back stays.
  EXPECT_FALSE(home_.reported().at("Wi-Fi").web) << "the user's Wi-Fi proxy is back while TUN captures";
  EXPECT_TRUE(fs::exists(home_.data() / "tun-proxy-journal.json"));

  // The full exit puts them back.
  next.send("tray quit");
  EXPECT_EQ(next.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(home_.data() / "tun-proxy-journal.json"));
  EXPECT_TRUE(home_.reported().at("Wi-Fi").web);
}

}  // namespace
}  // namespace velmoran::app::lifecycle::process_tests

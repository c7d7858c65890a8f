// test-label: engine
// Adoption after a light quit: an engine that is still alive, still the recorded executable and
// still answers with the recorded secret is taken over; every other descriptor is cleaned up, and
// a process that is not ours is never signalled.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include <future>

#include "app/engine/adoption.h"
#include "app/engine/manager_internal.h"
#include "app/engine/descriptor.h"
#include "app/engine/http.h"
#include "app/engine/processes.h"
#include "app/engine/start.h"
#include "app/engine/test_support.h"
#include "app/language/message_language.h"
#include "app/platform/process/identity.h"

using namespace velmoran::app::engine;
using namespace velmoran::app::engine::test;

namespace {

class Adoption : public ::testing::Test, public EngineFixture {
 protected:
  // An engine of an earlier run with its controller: its pid, and the descriptor naming it.
  pid_t earlier_engine(const std::string& secret = "the-secret") {
    ctl = free_port();
    const std::string config = mihomo_config(free_port()) + "external-controller: 127.0.0.1:" + std::to_string(ctl) +
                               "\nsecret: " + secret + "\n";
    const pid_t pid = launch_engine(engine, home.root() / "earlier", config);
    EXPECT_TRUE(wait_until([&] { return probe_status(url(), secret, 1s, clock) == 200; }, 10s));
    return pid;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(ctl) + "/version"; }
  void write_descriptor(CoreDescriptor d) {
    fs::create_directories(runtime());
    write_file(descriptor_path(runtime()), descriptor_text(d), 0600);
  }
  std::uint16_t ctl = 0;
};

TEST_F(Adoption, AnEngineHandedOverByALightQuitIsAdoptedAndCanBeStopped) {
  // The earlier instance: its engine runs, is handed over, and the instance ends.
  pid_t pid = 0;
  std::string secret;
  {
    velmoran::platform::ThreadGroup earlier_threads;
    auto earlier = core_manager_new(engine, runtime(), SupervisorEnv{&clock, &earlier_threads});
    velmoran::core::runtime::RuntimeSettings s;
    s.mixed_port = free_port();
    ASSERT_TRUE(start_core(earlier, mihomo_config(s.mixed_port), s));
    ASSERT_TRUE(wait_status(earlier, CoreStatus::State::Running));
    pid = core_run_state(*earlier).value();
    own(pid);
    secret = controller_endpoint_snapshot(earlier)->secret;
    {
      const auto cell = hold_cell(*earlier);
      cell->adopted = true;
      cell->stop_requested = true;
    }
    earlier_threads.stop_and_join();
  }
  ASSERT_TRUE(running(pid)) << "a handed-over engine outlives its manager";

  auto m = new_manager();
  // Shared with the callback, which the fixture's stop after the test body may still call.
  auto announced = std::make_shared<std::atomic<int>>(0);
  set_core_status_callback(m, [announced](const CoreStatus&) { ++*announced; });
  ASSERT_TRUE(adopt_running_core(m, nullptr));
  EXPECT_EQ(core_manager_status(*m), CoreStatus::running());
  EXPECT_EQ(announced->load(), 0);  // adopted as it is, without an announcement
  EXPECT_EQ(core_run_state(*m), pid);
  EXPECT_EQ(controller_endpoint_snapshot(m)->secret, secret);
  EXPECT_EQ(engine_binary_path(m), engine);
  EXPECT_EQ(m->running()->text, read_text(runtime() / "config.yaml"));
  EXPECT_TRUE(fs::exists(descriptor_path(runtime())));
  EXPECT_TRUE(stop_core(*m));
  EXPECT_FALSE(running(pid));
  EXPECT_FALSE(fs::exists(descriptor_path(runtime())));
  EXPECT_EQ(count_lines_with(runtime() / "core-decision.log",
                             "external core stop: pid=" + std::to_string(pid) + " outcome=Terminated"),
            1);
}

TEST_F(Adoption, ADescriptorNamingAProcessThatIsNotOursIsRemovedWithoutASignal) {
  velmoran::platform::ProcessSpec spec;
  spec.program = "/bin/sleep";
  spec.args = {"600"};
  auto foreign = velmoran::platform::Child::spawn(spec, false);
  ASSERT_TRUE(foreign);
  write_descriptor({free_port(), "s", static_cast<std::uint32_t>(foreign->pid()), engine, std::nullopt});
  auto m = new_manager();
  EXPECT_FALSE(adopt_running_core(m, nullptr));
  EXPECT_FALSE(fs::exists(descriptor_path(runtime())));
  EXPECT_TRUE(running(foreign->pid()));
  EXPECT_EQ(core_manager_status(*m), CoreStatus::stopped());
  // The same for a stop: a recorded pid that runs another executable counts as gone, unsignalled.
  EXPECT_TRUE(external_core_kill(foreign->pid(), engine, runtime(), clock));
  EXPECT_TRUE(running(foreign->pid()));
  EXPECT_EQ(count_lines_with(runtime() / "core-decision.log", "external core stop"), 0);
  // Without a recorded path a live pid is never signalled, and the stop is not verified.
  EXPECT_FALSE(external_core_kill(foreign->pid(), std::nullopt, runtime(), clock));
  EXPECT_TRUE(running(foreign->pid()));
}

TEST_F(Adoption, ADescriptorOfAGoneProcessIsRemovedAtOnce) {
  velmoran::platform::ProcessSpec spec;
  spec.program = "/bin/true";
  auto gone = velmoran::platform::Child::spawn(spec, false);
  ASSERT_TRUE(gone);
  gone->wait();
  write_descriptor({free_port(), "s", static_cast<std::uint32_t>(gone->pid()), engine, std::nullopt});
  auto m = new_manager();
  EXPECT_FALSE(adopt_running_core(m, nullptr));
  EXPECT_FALSE(fs::exists(descriptor_path(runtime())));
}

TEST_F(Adoption, AnEngineThatDoesNotAnswerItsSecretIsStoppedNotAdopted) {
  const pid_t pid = earlier_engine("the-secret");
  write_descriptor({ctl, "another-secret", static_cast<std::uint32_t>(pid), engine, std::nullopt});
  auto m = new_manager();
  auto adopting = std::async(std::launch::async, [&] { return adopt_running_core(m, nullptr); });
  EXPECT_EQ(adopting.wait_for(500ms), std::future_status::timeout);  // still probing
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.jump(16s);
  ASSERT_EQ(adopting.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(adopting.get());
  EXPECT_FALSE(running(pid));
  EXPECT_FALSE(fs::exists(descriptor_path(runtime())));
  EXPECT_EQ(core_manager_status(*m), CoreStatus::stopped());
}

TEST_F(Adoption, TheDeathOfAnAdoptedEngineIsNoticedByItsWatch) {
  velmoran::app::set_message_language("en");
  const pid_t pid = earlier_engine();
  write_descriptor({ctl, "the-secret", static_cast<std::uint32_t>(pid), engine, std::nullopt});
  auto m = new_manager();
  ASSERT_TRUE(adopt_running_core(m, nullptr));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(clock.wait_for_sleepers(1));  // the adopted-engine watch
  clock.jump(3s);
  ASSERT_TRUE(wait_status(m, CoreStatus::State::Crashed));
  EXPECT_EQ(core_manager_status(*m).message, std::string(kAdoptedCoreGone));  // in Chinese whatever the language
  EXPECT_FALSE(fs::exists(descriptor_path(runtime())));
  EXPECT_FALSE(controller_endpoint_snapshot(m));
  EXPECT_EQ(
      count_lines_with(runtime() / "core-decision.log", "adopted-watch: external pid " + std::to_string(pid) + " gone"),
      1);
  velmoran::app::set_message_language("zh");
}

TEST_F(Adoption, ADescriptorWithoutAPathIsNeitherAdoptedNorSignalled) {
  // Without an executable the process cannot be told from a stranger that got the pid: the secret
  // is not sent, so it is not adopted, and nothing unverified is signalled.
  const pid_t pid = earlier_engine();
  write_descriptor({ctl, "the-secret", static_cast<std::uint32_t>(pid), std::nullopt, std::nullopt});
  auto m = new_manager();
  EXPECT_FALSE(adopt_running_core(m, nullptr));
  EXPECT_FALSE(controller_endpoint_snapshot(m));
  EXPECT_TRUE(running(pid));
  EXPECT_TRUE(fs::exists(descriptor_path(runtime())));
}

TEST_F(Adoption, TheRecordedStartTimeTellsTheEngineFromAProcessThatReusedItsPid) {
  const pid_t pid = earlier_engine();
  const auto now = velmoran::platform::process_identity(pid);
  ASSERT_TRUE(now);
  CoreDescriptor d{ctl, "the-secret", static_cast<std::uint32_t>(pid), engine, std::nullopt, now->start_ticks + 1};
  // Another start time: the process on that pid is not the one recorded, even though it runs the
  // same executable and holds the port. With the true one the same probe passes.
  EXPECT_FALSE(probe_core_version_with_deadline(d, clock));
  d.start_ticks = now->start_ticks;
  EXPECT_TRUE(probe_core_version_with_deadline(d, clock));
  d.start_ticks = now->start_ticks + 1;
  write_descriptor(d);
  auto m = new_manager();
  EXPECT_FALSE(adopt_running_core(m, nullptr));
  EXPECT_FALSE(controller_endpoint_snapshot(m));
}

TEST_F(Adoption, AnOlderDescriptorIsVerifiedByItsExecutableAndTheStartTimeSeenIsPinned) {
  const pid_t pid = earlier_engine();
  write_descriptor({ctl, "the-secret", static_cast<std::uint32_t>(pid), engine, std::nullopt, std::nullopt});
  auto m = new_manager();
  ASSERT_TRUE(adopt_running_core(m, nullptr));
  const auto endpoint = controller_endpoint_snapshot(m);
  ASSERT_TRUE(endpoint && endpoint->owner);
  EXPECT_EQ(endpoint->owner->start_ticks, velmoran::platform::process_start_ticks(pid));
  EXPECT_TRUE(endpoint_owner_verified(*endpoint, clock));
  // The hand-over at the next light quit records it.
  ASSERT_TRUE(check_core_handoff(*m));
  EXPECT_EQ(read_core_descriptor(runtime())->start_ticks, endpoint->owner->start_ticks);
  // A descriptor naming another executable for the pid is never verified.
  EXPECT_FALSE(descriptor_identity({ctl, "the-secret", static_cast<std::uint32_t>(pid), "/bin/sh", std::nullopt}));
}

// Each engine has its variable, and it counts only while no engine of its kind is installed
// beside the program or in binaries/.
TEST_F(Adoption, TheEnvironmentNamesAnEngineOnlyWhileNoneIsInstalled) {
  const fs::path data = data_dir();
  fs::remove(engine);
  write_file(home.root() / "named-mihomo", "x");
  write_file(home.root() / "named-sing-box", "x");
  ScopedEnv mihomo("VELMORAN_MIHOMO_BIN", (home.root() / "named-mihomo").string());
  ScopedEnv singbox("VELMORAN_SINGBOX_BIN", (home.root() / "named-sing-box").string());
  EXPECT_EQ(engine_executable_for("mihomo", data), home.root() / "named-mihomo");
  EXPECT_EQ(engine_executable_for("singbox", data), home.root() / "named-sing-box");
  EXPECT_EQ(engine_executable_lookup(std::nullopt, data, "other"), std::nullopt);
  write_file(data / "binaries" / "mihomo", "x");
  write_file(data / "binaries" / "sing-box", "x");
  EXPECT_EQ(engine_executable_for("mihomo", data), data / "binaries" / "mihomo");
  EXPECT_EQ(engine_executable_for("singbox", data), data / "binaries" / "sing-box");
  fs::remove(data / "binaries" / "sing-box");
  fs::remove(home.root() / "named-sing-box");  // a name that leads nowhere is ignored
  EXPECT_EQ(engine_executable_for("singbox", data), std::nullopt);
}

TEST_F(Adoption, TheEngineExecutableIsChosenInItsOrder) {
  const fs::path data = data_dir();
  fs::remove(engine);
  EXPECT_EQ(mihomo_executable(engine_executable_for("mihomo", data), data), std::nullopt);
  {
    ScopedEnv env("VELMORAN_MIHOMO_BIN", (home.root() / "missing").string());
    EXPECT_EQ(mihomo_executable(std::nullopt, data), std::nullopt);  // a path that does not exist is ignored
  }
  write_file(data / "binaries" / "sing-box", "x");
  EXPECT_EQ(mihomo_executable(engine_executable_for("mihomo", data), data), data / "binaries" / "sing-box");
  {
    ScopedEnv env("VELMORAN_MIHOMO_BIN", (data / "binaries" / "sing-box").string());
    write_file(home.root() / "named", "x");
    ScopedEnv named("VELMORAN_MIHOMO_BIN", (home.root() / "named").string());
    EXPECT_EQ(mihomo_executable(std::nullopt, data), home.root() / "named");
  }
  write_file(data / "binaries" / "mihomo", "x");
  EXPECT_EQ(engine_executable_for("singbox", data), data / "binaries" / "sing-box");
  EXPECT_EQ(mihomo_executable(engine_executable_for("mihomo", data), data), data / "binaries" / "mihomo");
}

}  // namespace

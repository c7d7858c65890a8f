// test-label: guard
// The generation: when it cannot be built, what it holds, how it compares; the network context
// through the scutil stand-in; the primary network service through route and networksetup.
#include "app/network/guard/generation.h"

#include <future>
#include <thread>

#include "app/engine/digest.h"
#include "app/network/guard/test_support.h"
#include "app/platform/process/process.h"

namespace velmoran::app::guard {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using testing::FakeHost;
using testing::GuardTest;

// Starts each test from a state in which a generation can be built: system proxy on, and port 7890
// in both the controller and the store.
class GenerationTest : public GuardTest {
 protected:
  void SetUp() override {
    GuardTest::SetUp();
    controller_->set_enabled_port(7890);
    host_.edit_store([&](core::StoreSchema& s) { s.engine.mixed_port = 7890; });
  }
  platform::ManualClock clock_{true};
  FakeHost host_{clock_, data(), *controller_};
};

TEST_F(GenerationTest, NoGenerationWhileTheStateIsUnsettled) {
  // Shows first that the state is settled, so each refusal below comes from the one thing just
  // changed. Every obstacle is cleared again before the next is set.
  ASSERT_TRUE(build_generation(host_.context, 1, std::nullopt).has_value());
  host_.changes.set_changing(true);
  EXPECT_FALSE(build_generation(host_.context, 1, std::nullopt));
  host_.changes.set_changing(false);
  host_.set_exiting(true);
  EXPECT_FALSE(build_generation(host_.context, 1, std::nullopt));
  host_.set_exiting(false);
  for (auto status :
       {engine::CoreStatus::stopped(), engine::CoreStatus::starting(), engine::CoreStatus::crashed("x")}) {
    host_.status = status;
    EXPECT_FALSE(build_generation(host_.context, 1, std::nullopt));
  }
  host_.status = engine::CoreStatus::running();
  // A takeover operation under way on another thread.
  std::promise<void> held, release;
  // The lock is taken on a second thread because trying a mutex the calling thread already owns is
  // undefined, or succeeds if the mutex is recursive. The first promise makes sure the lock is
  // held before the check, and the second keeps it held until the check is done.
  std::thread holder([&] {
    std::lock_guard lock(controller_->takeover_lock);
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  EXPECT_FALSE(build_generation(host_.context, 1, std::nullopt));
  release.set_value();
  // The thread has to be finished before the last check, otherwise the lock might still be held
  // when a generation is expected.
  holder.join();
  EXPECT_TRUE(build_generation(host_.context, 1, std::nullopt));
}

TEST_F(GenerationTest, HoldsTheStateAndComparesEveryField) {
  core::Profile p;
  p.id = "p1";
  host_.edit_store([&](core::StoreSchema& s) { s.profiles.push_back(p); });
  host_.edit_store([&](core::StoreSchema& s) { s.active_profile = "p1"; });
  auto g = build_generation(host_.context, 42, "ctx");
  ASSERT_TRUE(g);
  // A hyphenated UUID has 32 digits and 4 hyphens. Index 14 is the first character of the third
  // group (8 + 1 + 4 + 1), where the version stands.
  EXPECT_EQ(g->session.size(), 36u);
  EXPECT_EQ(g->session[14], '4');
  EXPECT_EQ(g->revision, 42u);
  EXPECT_EQ(g->profile_id, "p1");
  EXPECT_EQ(g->mixed_port, 7890);
  // The fake engine is expected to report the id of the test process itself.
  EXPECT_EQ(g->core_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(g->sysproxy_enabled);
  EXPECT_FALSE(g->tun_enabled);
  EXPECT_EQ(g->config_digest, engine::sha256_hex(generation_config_text(host_.stored())));
  EXPECT_EQ(generation_config_text(host_.stored()).front(), '[');

  // Equal inputs in an unchanged state give equal generations, which makes the comparisons below
  // meaningful: each changes one value, first the context, then the revision, then the session.
  auto same = build_generation(host_.context, 42, "ctx");
  EXPECT_TRUE(generation_equals(*g, *same));
  EXPECT_FALSE(generation_equals(*g, *build_generation(host_.context, 42, std::nullopt)));
  EXPECT_FALSE(generation_equals(*g, *build_generation(host_.context, 43, "ctx")));
  auto other_run = *g;
  // Also a well-formed version 4 value, so the two sessions differ only in content.
  other_run.session = "00000000-0000-4000-8000-000000000000";
  EXPECT_FALSE(generation_equals(*g, other_run));
  // Two absent contexts compare equal here, which is why the guard tests for the presence of a
  // context separately.
  EXPECT_TRUE(generation_equals(*build_generation(host_.context, 1, std::nullopt),
                                *build_generation(host_.context, 1, std::nullopt)));
  // Another active profile is another configuration.
  host_.edit_store([](core::StoreSchema& s) { s.active_profile.reset(); });
  auto no_profile = build_generation(host_.context, 42, "ctx");
  EXPECT_NE(no_profile->config_digest, g->config_digest);
  // The pattern spans the end of the engine object, the null in the profile's place and the start
  // of the overrides list, so it checks the order of the three parts as well.
  EXPECT_NE(generation_config_text(host_.stored()).find("},null,["), std::string::npos)
      << generation_config_text(host_.stored());
}

// Runs the same command directly and compares digests. The direct digest covers the whole output,
// so the two agree only while that output stays within the 16,384-byte cap.
TEST_F(GenerationTest, NetworkContextIsTheDigestOfTheSummaryAndNoneOnFailure) {
  platform::ProcessSpec spec;
  spec.program = platform::tool_paths().path(platform::Tool::Scutil);
  spec.args = {"--nwi"};
  auto direct = platform::run_process(spec, 5s);
  ASSERT_TRUE(direct && direct->success());
  const auto deadline = clock_.monotonic() + 5s;
  EXPECT_EQ(sample_scutil_nwi(host_.context, deadline), engine::sha256_hex(direct->out));
  // With the tool made to exit with status 1, there must be no context at all, rather than a
  // digest of whatever it printed.
  control("scutil", {{"fail_status", 1}});
  EXPECT_EQ(sample_scutil_nwi(host_.context, deadline), std::nullopt);
}

TEST_F(GenerationTest, ALateSummaryIsKilledAfterOneSecond) {
  control("scutil", {{"hang_seconds", 30}});
  // The fixture's host runs on a manual clock. This one uses the system clock, so the limit is
  // measured in real time against a child told to hang for 30 s.
  FakeHost host(platform::system_clock(), data(), *controller_);
  // The deadline is the earlier one (1 s), not the caller's minute: the child is killed and reaped
  // long before it would have answered.
  EXPECT_EQ(sample_scutil_nwi(host.context, platform::system_clock().monotonic() + 60s), std::nullopt);
}

TEST_F(GenerationTest, ProbeSampleWantsTheSystemProxyAloneInCharge) {
  auto expected = sample_network_context(host_.context, clock_.monotonic() + 5s);
  // The sample is dereferenced from here on, and without a network context the probe would refuse
  // it for that reason alone.
  ASSERT_TRUE(expected && expected->network_context);
  EXPECT_TRUE(probe_sample_with_deadline(host_.context, *expected));
  // Only the revision moves; the proxy, the TUN flag and the network stay as they were.
  sysproxy::bump_takeover_revision();
  EXPECT_FALSE(probe_sample_with_deadline(host_.context, *expected)) << "a counted change is another generation";
  // Sampled again because the bump made the earlier one stale. With the old sample the next
  // refusal would happen anyway and say nothing about TUN.
  expected = sample_network_context(host_.context, clock_.monotonic() + 5s);
  // Turning TUN on breaks two conditions at once: the probe requires it to be off, and the
  // generation no longer equals the expected one.
  host_.edit_store([&](core::StoreSchema& s) { s.engine.tun_enable = true; });
  EXPECT_FALSE(probe_sample_with_deadline(host_.context, *expected));
}

// Feeds fixed text to the pure parser, with several services on one device, a disabled service, a
// device of another kind and numbers with a plus sign.
TEST(PrimaryService, TheServiceOfTheRouteInterface) {
  const char* order =
      "An asterisk (*) denotes that a network service is disabled.\n"
      "(1) USB LAN\n(Hardware Port: USB 10/100/1000 LAN, Device: en5)\n\n"
      "(*) Old Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n\n"
      "(2) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n\n"
      "(3) Wi-Fi 2\n(Hardware Port: Wi-Fi, Device: en0)\n\n"
      "(4) VPN\n(Hardware Port: VPN, Device: utun3)\n\n"
      "(+5) Dock\n(Hardware Port: Dock, Device: en+7)\n\n";
  EXPECT_EQ(service_for_interface(order, "en0"), "Wi-Fi") << "the disabled service is skipped, the first pair wins";
  EXPECT_EQ(service_for_interface(order, "en5"), "USB LAN");
  // The device is listed with a numbered service, so it is refused for its name and not for being
  // absent, as en9 is below.
  EXPECT_EQ(service_for_interface(order, "utun3"), std::nullopt) << "only en interfaces";
  // Both the service number "+5" and the device number in "en+7" rely on the optional leading
  // plus.
  EXPECT_EQ(service_for_interface(order, "en+7"), "Dock");
  EXPECT_EQ(service_for_interface(order, "en9"), std::nullopt);
}

// Needs no host or clock, because the lookup works only through the system tools.
class PrimaryServiceTools : public GuardTest {};

TEST_F(PrimaryServiceTools, BothFamiliesMustAgree) {
  services({testing::GuardTest::service("Wi-Fi", "en0"), testing::GuardTest::service("Ethernet", "en5")});
  EXPECT_EQ(primary_network_service(), "Wi-Fi");
  // The IPv4 default route leaves through en0 and the IPv6 one through en5. Both devices belong to
  // listed services, so either route alone would find a service and only the disagreement gives
  // none.
  json net = {
      {"interfaces",
       {{{"name", "en0"}, {"inet", {{{"address", "192.0.2.10"}, {"prefix", 24}}}}},
        {{"name", "en5"}, {"inet6", {{{"address", "2001:db8::5"}, {"prefix", 64}}}}}}},
      {"routes",
       {{"inet", {{{"destination", "default"}, {"gateway", "192.0.2.1"}, {"flags", "UGScg"}, {"netif", "en0"}}}},
        {"inet6", {{{"destination", "default"}, {"gateway", "fe80::1%en5"}, {"flags", "UGcg"}, {"netif", "en5"}}}}}}};
  write_state("network", net);
  EXPECT_EQ(primary_network_service(), std::nullopt);
}

}  // namespace
}  // namespace velmoran::app::guard

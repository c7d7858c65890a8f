// test-label: exit
// The real executable over the stand-in engine, driven by a seeded random sequence of the changes
// that touch what the engine runs: a subscription update from a slow server (often overlapping the
// next change), a switch of the active profile, a routing mode, TUN, a kill -9 of the engine (alone,
// or followed by a switch of the active profile or of the mixed port while the engine waits for its
// automatic restart), a light quit and the next start that adopts the engine, and an import. After
// each step settles, what
// the application records and what the engine runs agree: the mode the engine reports, the profile
// and the revision of its text the running configuration was rendered from, the nodes the engine
// holds, the mixed port, TUN and the user's proxies TUN set aside. A fixed number of steps per seed, several seeds.
#include <random>
#include <regex>
#include <set>

#include "app/engine/bridge/controller.h"
#include "app/engine/running_config.h"
#include "app/lifecycle/process_support.h"
#include "app/standin_app_test_support.h"
#include "standins/engine/testing/http_server.h"

namespace velmoran::app::lifecycle::process_tests {
namespace {

std::vector<std::string> node_names(const std::string& content) {
  static const std::regex node(R"(\{name: ([^,]+), type: ss)");
  std::vector<std::string> out;
  for (std::sregex_iterator it(content.begin(), content.end(), node), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

class Interleaving : public ProcessTest, public ::testing::WithParamInterface<unsigned> {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    // The subscription answers after a while, each time with a node of a new name.
    server_.emplace([this](const standin::test::HttpRequest&) {
      const unsigned n = ++served_;
      std::this_thread::sleep_for(std::chrono::milliseconds(200 + 150 * (n % 4)));
      return standin::test::engine_reply::raw(
          200, {"Content-Type: text/plain"},
          test_support::standin_profile_text(home_.port(), "r-" + std::to_string(n)));
    });
    json store = json::parse(test_support::read_file(home_.data() / "store.json"));
    store["profiles"][0]["content"] = test_support::standin_profile_text(home_.port(), "p-0");
    store["profiles"].push_back({{"id", "r"},
                                 {"name", "R"},
                                 {"kind", "remote"},
                                 {"url", server_->url("/sub")},
                                 {"content", test_support::standin_profile_text(home_.port(), "r-0")}});
    std::ofstream(home_.data() / "store.json") << store.dump();
    // The TUN copy is made of an installed engine file, not of the build's link to it.
    fs::create_directories(home_.data() / "binaries");
    fs::copy_file(fs::canonical(kEngine), home_.data() / "binaries/mihomo");
    home_.set_engine(home_.data() / "binaries/mihomo");
    launch();
    ASSERT_EQ(finish("core_start", begin("core_start")), "ok null");
  }
  void TearDown() override {
    if (app_) {
      app_->send("tray quit");
      app_->wait_exit();
    }
    app_.reset();
    server_.reset();
    home_.kill_leftovers();
    ProcessTest::TearDown();
  }

  void launch() {
    app_.emplace(home_);
    ASSERT_TRUE(app_->ready()) << app_->trace();
    kills_ = 0;
  }

  // The replies traced so far to a command.
  std::size_t replies(const std::string& name) const {
    const std::string prefix = "ipc-reply " + name + " ";
    const std::string t = app_->trace();
    std::size_t n = 0;
    for (auto at = t.find(prefix); at != std::string::npos; at = t.find(prefix, at + 1)) ++n;
    return n;
  }
  // Sends a command; `finish` waits for its reply ("ok …" or "error …"; "" when none came).
  std::size_t begin(const std::string& name, const json& args = json::object()) {
    const std::size_t before = replies(name);
    app_->send("ipc " + name + " " + args.dump());
    return before;
  }
  std::string finish(const std::string& name, std::size_t before) {
    if (!eventually([&] { return replies(name) > before; })) return "";
    const std::string prefix = "ipc-reply " + name + " ";
    const std::string t = app_->trace();
    const auto at = t.rfind(prefix);
    return t.substr(at + prefix.size(), t.find('\n', at) - at - prefix.size());
  }
  std::string call(const std::string& name, const json& args = json::object()) {
    return finish(name, begin(name, args));
  }
  json reply_json(const std::string& name) {
    const std::string r = call(name);
    return r.rfind("ok ", 0) == 0 ? json::parse(r.substr(3), nullptr, false) : json();
  }

  std::optional<bridge::ControllerEndpoint> endpoint() const {
    auto d = engine::read_core_descriptor(home_.data() / "runtime");
    if (!d) return std::nullopt;
    return bridge::ControllerEndpoint{d->port, d->secret};
  }
  json engine_get(const std::string& path) const {
    auto e = endpoint();
    if (!e) return json();
    auto r = bridge::controller_get_json(*e, path);
    return r ? *r : json();
  }
  bool engine_running() {
    const json s = reply_json("core_status");
    return s.is_object() && s["state"] == "Running";
  }

  // Every disagreement between the application's record and the engine, one line each; empty
  // when they agree.
  std::vector<std::string> disagreements() {
    std::vector<std::string> out;
    const json status = reply_json("core_status");
    if (!status.is_object() || status["state"] != "Running") return {"the engine does not run: " + status.dump()};
    const json& running = status["running"];
    if (!running.is_object()) return {"no running value: " + status.dump()};
    const json store = json::parse(test_support::read_file(home_.data() / "store.json"), nullptr, false);
    const json configs = engine_get("/configs");
    const json proxies = engine_get("/proxies");
    if (!configs.is_object() || !proxies.is_object()) return {"the engine's controller does not answer"};

    const std::string mode = configs.value("mode", "");
    if (running["mode"] != mode) out.push_back("running mode " + running["mode"].dump() + ", engine " + mode);
    if (call("core_mode") != "ok \"" + mode + "\"") out.push_back("core_mode differs from the engine's " + mode);

    const std::string active = store.value("active_profile", "");
    if (running["profile_id"] != active)
      out.push_back("running profile " + running["profile_id"].dump() + ", active " + active);
    for (const auto& p : store["profiles"]) {
      if (p["id"] != active) continue;
      const std::string content = p["content"].get<std::string>();
      if (running["profile_revision"] != engine::profile_revision(content))
        out.push_back("the running revision is not the active profile's");
      for (const auto& node : node_names(content))
        if (!proxies["proxies"].contains(node)) out.push_back("the engine lacks the active profile's node " + node);
    }

    const int port_stored = store.contains("engine") ? store["engine"].value("mixed_port", 0) : 0;
    if (running["mixed_port"] != port_stored)
      out.push_back("running mixed port " + running["mixed_port"].dump() + ", stored " + std::to_string(port_stored));
    if (configs.value("mixed-port", 0) != port_stored)
      out.push_back("the engine's mixed port " + std::to_string(configs.value("mixed-port", 0)) + ", stored " +
                    std::to_string(port_stored));

    const bool tun_stored = store.contains("engine") && store["engine"].value("tun_enable", false);
    const bool tun_engine =
        configs.contains("tun") && configs["tun"].is_object() && configs["tun"].value("enable", false);
    if (running["tun"] != tun_engine)
      out.push_back("running TUN " + running["tun"].dump() + ", engine " + std::to_string(tun_engine));
    if (tun_stored != tun_engine)
      out.push_back("stored TUN " + std::to_string(tun_stored) + ", engine " + std::to_string(tun_engine));
    const bool journal = fs::exists(home_.data() / "tun-proxy-journal.json");
    const bool user_web = home_.reported().at("Wi-Fi").web.has_value();
    if (journal != tun_engine)
      out.push_back("TUN journal " + std::to_string(journal) + ", TUN " + std::to_string(tun_engine));
    if (user_web == tun_engine)
      out.push_back("the user's Wi-Fi proxy is " + std::string(user_web ? "on" : "off") + " with TUN " +
                    std::to_string(tun_engine));
    return out;
  }

  bool tun_on() const {
    return json::parse(test_support::read_file(home_.data() / "store.json"))["engine"].value("tun_enable", false);
  }

  enum class Step { Update, Activate, Mode, Tun, Kill, Relaunch, Import, KillAndChange };
  static const char* name(Step s) {
    constexpr const char* names[] = {"update", "activate", "mode", "tun", "kill", "relaunch", "import", "kill+change"};
    return names[static_cast<int>(s)];
  }

  // Kills the engine with SIGKILL; with `change`, runs it as soon as the application shows the
  // engine Crashed, inside the pause before the automatic restart, where a change is only stored.
  void kill_engine(const std::string& trail, const std::function<void()>& change = {}) {
    const pid_t killed = home_.engine_pid().value_or(0);
    home_.remember_engine();
    ASSERT_GT(killed, 0) << trail;
    ::kill(killed, SIGKILL);
    ++kills_;
    adopted_ = false;
    if (change) {
      EXPECT_TRUE(eventually([&] {
        const json s = reply_json("core_status");
        return s.is_object() && s["state"] == "Crashed";
      })) << trail
          << ": the crash was not shown";
      change();
    }
    EXPECT_TRUE(eventually([&] {
      const auto pid = home_.engine_pid();
      return pid && *pid != killed && alive(*pid) && engine_running();
    })) << trail
        << ": no engine came back";
    home_.remember_engine();
  }

  // One step, with the subscription update of `overlap` running alongside it.
  void run(Step step, std::mt19937& rng, bool overlap, std::string& trail) {
    std::optional<std::size_t> update;
    if (overlap) {
      update = begin("update_profile", {{"id", "r"}});
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 500)(rng)));
    }
    auto pick = [&](const std::vector<std::string>& from) {
      return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
    };
    switch (step) {
      case Step::Update: break;
      case Step::Activate: {
        const std::string id = pick(ids_);
        trail += " " + id;
        EXPECT_EQ(call("set_active_profile", {{"id", id}}), "ok null") << trail;
        break;
      }
      case Step::Mode: {
        const std::string mode = pick({"rule", "global", "direct"});
        trail += " " + mode;
        EXPECT_EQ(call("set_core_mode", {{"mode", mode}}), "ok null") << trail;
        break;
      }
      case Step::Tun: {
        const bool on = !tun_on();
        trail += on ? " on" : " off";
        EXPECT_EQ(call("set_tun", {{"enable", on}}), "ok null") << trail;
        break;
      }
      case Step::Kill: kill_engine(trail); break;
      case Step::KillAndChange: {
        if (std::bernoulli_distribution(0.5)(rng)) {
          const std::string id = pick(ids_);
          trail += " " + id;
          kill_engine(trail, [&] { EXPECT_EQ(call("set_active_profile", {{"id", id}}), "ok null") << trail; });
        } else {
          const std::uint16_t port = free_port();
          trail += " port";
          kill_engine(trail, [&] { EXPECT_EQ(call("set_mixed_port", {{"port", port}}), "ok null") << trail; });
        }
        break;
      }
      case Step::Relaunch: {
        if (update) {
          finish("update_profile", *update);  // a light quit waits for no download
          update.reset();
        }
        const auto engine = home_.engine_pid();
        app_->send("tray quit-light");
        EXPECT_EQ(app_->wait_exit(), 0) << trail;
        launch();
        adopted_ = true;
        EXPECT_EQ(home_.engine_pid(), engine) << trail << ": the engine was not adopted";
        break;
      }
      case Step::Import: {
        const std::string node = "i-" + std::to_string(++imported_);
        const std::string r =
            call("import_profile_content",
                 {{"name", node}, {"content", test_support::standin_profile_text(home_.port(), node)}});
        ASSERT_EQ(r.rfind("ok ", 0), 0u) << trail << ": " << r;
        const json profile = json::parse(r.substr(3), nullptr, false);
        ASSERT_TRUE(profile.is_object() && profile.contains("id")) << r;
        ids_.push_back(profile["id"].get<std::string>());
        break;
      }
    }
    if (update) {
      const std::string r = finish("update_profile", *update);
      // The one refusal an overlapping change may cause; anything else is a fault.
      EXPECT_TRUE(r.rfind("ok ", 0) == 0 || r.find("changed while the subscription was updating") != std::string::npos)
          << trail << ": " << r;
    }
  }

  Home home_;
  std::optional<standin::test::LoopbackHttpServer> server_;
  std::atomic<unsigned> served_{0};
  std::optional<App> app_;
  std::vector<std::string> ids_{"p", "r"};
  unsigned imported_ = 0;
  int kills_ = 0;
  bool adopted_ = false;
};

TEST_P(Interleaving, RecordAndEngineAgreeAfterEveryStep) {
  constexpr int kSteps = 12;
  std::mt19937 rng(GetParam());
  const bool tun_possible = ::geteuid() == 0;  // the TUN copy's administrator script needs root here
  std::string trail = "seed " + std::to_string(GetParam()) + ":";
  for (int i = 0; i < kSteps && !HasFatalFailure(); ++i) {
    auto step = static_cast<Step>(std::uniform_int_distribution<int>(0, 7)(rng));
    const bool overlap = std::bernoulli_distribution(0.5)(rng);
    const bool kills = step == Step::Kill || step == Step::KillAndChange;
    // Automatic restarts are capped at three a minute: a third kill would test the cap instead.
    // Without root the TUN step becomes a mode change.
    if (kills && kills_ >= 2) step = Step::Mode;
    // An adopted engine that dies while TUN is on is not started again by design (the user's
    // network is left to the TUN recovery): that case is not this test's.
    if (kills && adopted_ && tun_on()) step = Step::Mode;
    if (step == Step::Tun && !tun_possible) step = Step::Mode;
    trail += std::string(" ") + name(step) + (overlap ? "+update" : "");
    run(step, rng, overlap, trail);
    if (HasFatalFailure()) return;
    std::vector<std::string> last;
    const bool agree = eventually(
        [&] {
          last = disagreements();
          return last.empty();
        },
        60s);
    std::string lines;
    for (const auto& l : last) lines += "\n  " + l;
    ASSERT_TRUE(agree) << trail << lines;
  }
  RecordProperty("steps", trail);
}

INSTANTIATE_TEST_SUITE_P(Seeds, Interleaving, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
}  // namespace velmoran::app::lifecycle::process_tests

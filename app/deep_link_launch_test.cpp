// test-label: profiles
// Deep links handed to the running application by a second launch of the real executable, with
// the confirmation answered, left unanswered, and switched off.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "app/data/test_home.h"
#include "app/platform/process/process.h"
#include "app/profiles/test_server.h"
#include "core/store/store_file.h"
#include "core/url/url.h"

using namespace velmoran::app;
using namespace velmoran::app::test_support;
using namespace std::chrono_literals;
using velmoran::platform::Child;
using velmoran::platform::ProcessSpec;
namespace fs = std::filesystem;
namespace server = velmoran::app::profiles::test_support;

namespace {

const fs::path kExe = fs::path(VELMORAN_BINARY_DIR) / "app/velmoran";
const std::string kClash = "proxies:\n  - {name: a, type: ss, server: h, port: 1, cipher: x, password: y}\n";

ProcessSpec spec(const fs::path& home, std::vector<std::string> args, std::vector<std::string> env = {}) {
  ProcessSpec s;
  s.program = kExe;
  s.args = std::move(args);
  s.env = std::vector<std::string>{"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
  s.env->insert(s.env->end(), env.begin(), env.end());
  return s;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The application, headless with a trace of what its shell was asked; `ask` answers its dialogs.
struct App {
  App(const fs::path& home, std::optional<std::string> ask) : home(home), trace(home / "trace.log") {
    std::vector<std::string> env{"VELMORAN_HEADLESS_TRACE=" + trace.string()};
    if (ask) env.push_back("VELMORAN_HEADLESS_ASK=" + *ask);
    auto c = Child::spawn(spec(home, {}, env), false);
    EXPECT_TRUE(c) << (c ? "" : c.error());
    if (c) child = std::move(*c);
  }
  ~App() { child.kill_group(); }
  bool ready() {
    return wait_for([&] { return read_file(trace).find("ready\n") != std::string::npos; });
  }
  // A second launch with the link: it hands its arguments over and ends with status 0.
  void open(const std::string& link) {
    auto r = velmoran::platform::run_process(spec(home, {link}), 60s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code, 0) << r->err;
  }
  std::string store() { return read_file(home / "Library/Application Support/com.norvale.velmoran/store.json"); }
  fs::path home, trace;
  Child child;
};

std::string link_to(const std::string& url) {
  return "velmoran://import?url=" + velmoran::core::url::percent_encode(url, velmoran::core::url::EncodeSet::component);
}

TEST(DeepLinkLaunch, ConfirmedLinkIsImported) {
  TempHome home;
  server::TestServer sub([](const server::Request&) { return server::reply(200, kClash); });
  App app(home.root(), "Import");
  ASSERT_TRUE(app.ready()) << read_file(app.trace);
  app.open(link_to(sub.url("/confirmed.yaml")));
  // The store is saved before the worker announces the switch: wait for the announcement.
  ASSERT_TRUE(wait_for([&] { return read_file(app.trace).find("event profile://switched ") != std::string::npos; }))
      << read_file(app.trace);
  const std::string trace = read_file(app.trace);
  const std::string origin = "http://127.0.0.1:" + std::to_string(sub.port());
  const nlohmann::json dialog = {"Velmoran import confirmation",
                                 origin +
                                     "\n\nImport a subscription from the source above? This may change how your "
                                     "traffic is routed. Confirm within 60 seconds.\nYou can turn this off in "
                                     "Settings → Application & updates.",
                                 "Import", "Cancel"};
  EXPECT_NE(trace.find("ask " + dialog.dump() + "\n"), std::string::npos) << trace;
  EXPECT_NE(app.store().find("\"name\": \"confirmed.yaml\""), std::string::npos) << app.store();
}

// A confirmed link to a server whose answer is not YAML (a tab inside an explicit key, after a good
// line): the application imports nothing and goes on running, and the next link is imported.
TEST(DeepLinkLaunch, AnAnswerThatIsNotYamlImportsNothingAndTheApplicationGoesOn) {
  TempHome home;
  server::TestServer sub([](const server::Request& r) {
    return server::reply(200, r.target == "/broken.yaml" ? "proxies: []\n? a:\t?\n" : kClash);
  });
  App app(home.root(), "Import");
  ASSERT_TRUE(app.ready()) << read_file(app.trace);
  app.open(link_to(sub.url("/broken.yaml")));
  ASSERT_TRUE(wait_for([&] { return !sub.requests().empty(); })) << read_file(app.trace);
  // A later link is accepted once the first worker has ended.
  ASSERT_TRUE(wait_for([&] {
    app.open(link_to(sub.url("/after.yaml")));
    return read_file(app.trace).find("event profile://switched ") != std::string::npos;
  })) << read_file(app.trace);
  EXPECT_EQ(app.store().find("broken.yaml"), std::string::npos) << app.store();
  EXPECT_NE(app.store().find("\"name\": \"after.yaml\""), std::string::npos) << app.store();
  EXPECT_FALSE(app.child.try_wait()) << "the application ended with signal " << app.child.signal();
}

TEST(DeepLinkLaunch, UnansweredConfirmationImportsNothing) {
  TempHome home;
  server::TestServer sub([](const server::Request&) { return server::reply(200, kClash); });
  App app(home.root(), std::nullopt);
  ASSERT_TRUE(app.ready()) << read_file(app.trace);
  app.open(link_to(sub.url("/one.yaml")));
  ASSERT_TRUE(wait_for([&] { return count_of(read_file(app.trace), "\nask ") == 1; })) << read_file(app.trace);
  // A later link is accepted only once the first worker has ended: its dialog proves that the first
  // import was abandoned.
  ASSERT_TRUE(wait_for([&] {
    app.open(link_to(sub.url("/two.yaml")));
    return count_of(read_file(app.trace), "\nask ") >= 2;
  })) << read_file(app.trace);
  EXPECT_TRUE(sub.requests().empty());
  EXPECT_EQ(app.store().find("one.yaml"), std::string::npos);
}

TEST(DeepLinkLaunch, WithoutConfirmationWhileAProfileIsActive) {
  TempHome home;
  const fs::path data = home.data_dir();
  fs::create_directories(data);
  {
    auto store = velmoran::core::open_store(data);
    ASSERT_TRUE(store);
    store->schema.ui.deep_link_import_confirm = false;
    velmoran::core::Profile p;
    p.id = "0123456789abcdef0123456789abcdef";
    p.name = "existing";
    p.content = kClash;
    store->schema.profiles.push_back(p);
    store->schema.active_profile = p.id;
    ASSERT_TRUE(velmoran::core::save_store(*store));
  }
  server::TestServer sub([](const server::Request&) { return server::reply(200, kClash); });
  App app(home.root(), std::nullopt);
  ASSERT_TRUE(app.ready()) << read_file(app.trace);
  app.open(link_to(sub.url("/quiet.yaml")));
  ASSERT_TRUE(wait_for([&] { return app.store().find(sub.url("/quiet.yaml")) != std::string::npos; }))
      << read_file(app.trace);
  const std::string trace = read_file(app.trace);
  EXPECT_EQ(trace.find("\nask "), std::string::npos) << trace;
  EXPECT_NE(trace.find("window-shown main"), std::string::npos) << trace;
  EXPECT_NE(app.store().find("\"active_profile\": \"0123456789abcdef0123456789abcdef\""), std::string::npos);
}

}  // namespace

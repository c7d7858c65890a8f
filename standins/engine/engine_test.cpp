// test-label: engine
// Drives the real stand-in process in both roles over loopback: command lines, the controller's
// statuses, bodies and frames, the mixed port, hot reloads and every fault switch.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "standins/engine/test_harness.h"
#include "standins/engine/testing/client.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

using velmoran::standin::test::free_port;
using velmoran::standin::test::listen_loopback;
using velmoran::standin::test::read_text;
using velmoran::standin::test::replace_all;
using velmoran::standin::test::Reply;
using velmoran::standin::test::request;
using velmoran::standin::test::Role;
using velmoran::standin::test::wait_until;
using Ws = velmoran::standin::test::WebSocketClient;

// Bounds each later blocking recv and send on the socket, so a missing answer ends a read with an
// error instead of hanging the test run. The limit is split into seconds and microseconds: 1500
// becomes 1 s and 500000 µs. A value of 0 would mean no limit at all.
void set_timeouts(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One stand-in process (see the harness) with the controller calls these tests make.
class Engine : public velmoran::standin::test::EngineProcess {
 public:
  using EngineProcess::EngineProcess;
  // Starts and waits until GET /version answers 200.
  bool start(const std::string& secret = "s3cr3t") {
    // The probe sends the secret, so an engine configured with a different one never counts as
    // started here. One configured without a secret does, because it ignores the header.
    return EngineProcess::start([&] { return version(secret).status == 200; }, 5s);
  }
  // Tests read a status of 0 from this as "no HTTP answer", which is how they tell a controller
  // that is not listening from one that refuses the request.
  Reply version(const std::string& secret) {
    return request(ctl, "GET", "/version", {{"Authorization", "Bearer " + secret}}, {}, 1000);
  }
  // Tests pass another secret to find out which one the controller currently honours, for example
  // after a reload whose file changed it.
  Reply get(const std::string& target, const std::string& secret = "s3cr3t") {
    return request(ctl, "GET", target, {{"Authorization", "Bearer " + secret}});
  }
  // Takes no secret, unlike get: a test that changes the accepted secret must build its request by
  // hand.
  Reply call(const std::string& method, const std::string& target, const std::string& body = {}) {
    return request(ctl, method, target, {{"Authorization", "Bearer s3cr3t"}}, body);
  }
};

// The @MIXED@ and @CTL@ marks give way to the ports of the process under test. Proxy names cover a
// space, an emoji, a slash and percent signs for the path decoding test. Select lists Auto first,
// which makes Auto its initial choice, and Dead holds nothing but REJECT, so its group test cannot
// succeed. Several tests replace exact pieces of this text, such as the secret line or the 50%OFF
// line, so spelling and spacing matter to them.
const char* kMihomoConfig = R"(mixed-port: @MIXED@
external-controller: 127.0.0.1:@CTL@
secret: s3cr3t
mode: rule
log-level: info
proxies:
  - {name: "Proxy A", type: ss, server: a.example, port: 1}
  - {name: "🇭🇰 HK", type: vmess, server: b.example, port: 2}
  - {name: "a/b", type: trojan, server: c.example, port: 3}
  - {name: "A%20B", type: socks5, server: d.example, port: 4}
  - {name: "50%OFF", type: http, server: e.example, port: 5}
proxy-groups:
  - {name: Select, type: select, proxies: [Auto, "Proxy A", "🇭🇰 HK", DIRECT]}
  - {name: Auto, type: url-test, proxies: ["Proxy A", "🇭🇰 HK"], url: "https://probe.example/204"}
  - {name: Dead, type: fallback, proxies: [REJECT]}
rules:
  - DOMAIN-SUFFIX,blocked.test,REJECT
  - DOMAIN-SUFFIX,google.com,Select
  - MATCH,DIRECT
)";

// The clash_mode rule is what puts Global into the controller's mode list; SingboxDifferences cuts
// that rule out by its exact text, line break included, to see the list shrink. There is no cache
// file section, so a chosen outbound is lost on reload. The selector starts on auto, its first
// member.
const char* kSingboxConfig = R"({
  // sing-box reads JSON with comments, whatever the file name
  "log": {"level": "info"},
  "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": @MIXED@}],
  "outbounds": [
    {"type": "selector", "tag": "proxy", "outbounds": ["auto", "hk-01", "direct"]},
    {"type": "urltest", "tag": "auto", "outbounds": ["hk-01", "jp-01"]},
    {"type": "shadowsocks", "tag": "hk-01", "server": "a.example", "server_port": 1, "method": "aes-128-gcm", "password": "x"},
    {"type": "vmess", "tag": "jp-01", "server": "b.example", "server_port": 2, "uuid": "x"},
    {"type": "direct", "tag": "direct"}
  ],
  "route": {"rules": [{"clash_mode": "Global", "outbound": "proxy"},
                      {"domain_suffix": ["google.com"], "action": "route", "outbound": "proxy"}],
            "final": "direct"},
  "experimental": {"clash_api": {"external_controller": "127.0.0.1:@CTL@", "secret": "s3cr3t"}}
})";

// A loopback upstream: answers every request with a fixed body and keeps the connection open until
// the client closes it, so that tunnels stay listed while the test looks at them.
class Upstream {
 public:
  // The socket is listening before the thread starts, so `port` is valid and clients can connect
  // as soon as the constructor returns. The thread captures `this`, so the object has to stay in
  // place until the destructor has joined it.
  Upstream() {
    fd_ = listen_loopback(port);
    thread_ = std::thread([this] {
      for (;;) {
        // A failed accept is the loop's way out: the destructor provokes it by shutting the
        // listening socket down.
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // Each client gets a detached thread that captures just the descriptor number, not the
        // Upstream. It can therefore outlive the object, and it ends when the client closes its
        // side.
        std::thread([c] {
          std::string head;
          char ch;
          while (!head.ends_with("\r\n\r\n") && ::recv(c, &ch, 1, 0) == 1) head += ch;
          // These are 19 bytes ending in "upstream". Tests use that word as the end mark of the
          // answer and spell out the length 19 in their expected head and byte counts, so a change
          // here has to be made there too.
          const std::string body = "hello from upstream";
          const std::string resp =
              "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
          ::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
          // Swallows whatever else arrives and keeps the socket open. A second request on the same
          // connection gets no answer.
          while (::recv(c, &ch, 1, 0) == 1) {
          }
          ::close(c);
        }).detach();
      }
    });
  }
  // The order matters: shutdown wakes the thread blocked in accept, which closing the descriptor
  // alone does not reliably do, and join would then wait forever. Leaving out the join would end
  // the test program, because a std::thread may not be destroyed while joinable.
  ~Upstream() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  // Filled in by listen_loopback through a reference; tests read it to build the address they ask
  // the proxy for.
  std::uint16_t port = 0;

 private:
  int fd_ = -1;
  std::thread thread_;
};

// A raw client socket to the mixed port.
struct Raw {
  // Owned by this object and closed in its destructor. Hand a Raw on by reference, as
  // socks5_connect does, since a copy would close the same descriptor a second time. The value is
  // -1 after a failed connect.
  int fd = -1;
  explicit Raw(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    set_timeouts(fd, 60000);  // only a hang guard: every read here waits for an answer that comes
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      // Marks the socket as gone, so the destructor does not close it again. Later reads then fail
      // at once and return empty strings, which the callers' comparisons report.
      fd = -1;
    }
  }
  ~Raw() {
    if (fd >= 0) ::close(fd);
  }
  // The result is not checked: a send that failed shows up as a missing answer in the read that
  // follows. MSG_NOSIGNAL keeps a peer that has already closed from killing the test program with
  // SIGPIPE.
  void send(const std::string& s) const { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  // Loops because a stream may deliver the bytes in pieces. On a close, an error or the time limit
  // it returns what has arrived so far, so a caller has to compare the size or the content to
  // notice a short read.
  std::string recv_n(std::size_t n) const {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // Reads one byte at a time so that nothing after the end mark is consumed. That matters for
  // CONNECT, where the proxy's own reply and the tunnelled data follow each other on one socket.
  // The end mark is part of the result, and a close or the time limit returns the text without it.
  std::string recv_until(const std::string& end) const {
    std::string out;
    char c;
    while (!out.ends_with(end) && ::recv(fd, &c, 1, 0) == 1) out += c;
    return out;
  }
  // True just for an orderly close, where recv gives 0. A reset or a timeout gives -1 and an
  // unread byte gives 1, both counted as not closed, so the caller must have read the whole answer
  // first.
  bool closed_by_peer() const {
    char c;
    return ::recv(fd, &c, 1, 0) == 0;
  }
};

// Performs a SOCKS5 CONNECT by domain name and returns the outcome as text, so that a failed
// expectation shows the stage: "greeting" when the method offer is not accepted, "short" when the
// reply is cut off, otherwise the reply code as a digit. Code 0 gives "0" for success, code 5
// gives "5" for a refused connection.
std::string socks5_connect(const Raw& r, const std::string& host, std::uint16_t port) {
  // The length is given because the string holds a zero byte, at which construction from a plain
  // literal would stop. The bytes are the version, a count of one method, and the method "no
  // authentication".
  r.send(std::string("\x05\x01\x00", 3));
  if (r.recv_n(2) != std::string("\x05\x00", 2)) return "greeting";
  // Version, CONNECT, a reserved zero, and address type 3, a domain name. Sending the name rather
  // than an address is what lets the engine match domain rules and list the host.
  std::string req("\x05\x01\x00\x03", 4);
  // The length field is a single byte, so a host may have at most 255 characters.
  req += static_cast<char>(host.size());
  req += host;
  // The port goes out high byte first: 443 is sent as 0x01 and 0xBB.
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  r.send(req);
  // Ten bytes are a reply with an IPv4 address: four of header, four of address, two of port.
  // Reading all of them leaves the socket at the first byte of tunnelled data.
  const std::string reply = r.recv_n(10);
  return reply.size() == 10 ? std::string(1, static_cast<char>('0' + reply[1])) : "short";
}

// ---- command lines ------------------------------------------------------------------------------------

struct RunResult {
  // The process's exit status, or -1 when it was still running at the end of the wait.
  int status;
  std::string out, err;
};

RunResult run_cli(Role role, std::vector<std::string> args, const std::string& config = {}) {
  Engine e(role, config.empty() ? std::string(kMihomoConfig) : config);
  e.launch(std::move(args));
  const int status = e.wait_exit(5s);
  // Both streams are read after the wait, so they hold what the process printed up to its end.
  return {status, e.out(), e.err()};
}

// The two roles fail differently on bad arguments: mihomo exits with 2 and prints its usage, while
// sing-box exits with 1 and closes with a FATAL line.
TEST(StandinEngine, VersionProbesAndFlagErrors) {
  const auto mv = run_cli(Role::mihomo, {"-v"});
  EXPECT_EQ(mv.status, 0);
  EXPECT_TRUE(mv.out.starts_with("Mihomo Meta v1.19.2 ")) << mv.out;
  EXPECT_NE(mv.out.find("\nUse tags: with_gvisor\n"), std::string::npos);

  // The flag that makes mihomo print its version is an error for sing-box, and the message appears
  // twice on stderr: first after "Error:", last in the FATAL line. Stdout stays empty, so a caller
  // probing the version cannot mistake the error for one.
  const auto sv = run_cli(Role::singbox, {"-v"});
  EXPECT_EQ(sv.status, 1);
  EXPECT_EQ(sv.out, "");
  EXPECT_TRUE(sv.err.starts_with("Error: unknown shorthand flag: 'v' in -v\n")) << sv.err;
  EXPECT_TRUE(sv.err.ends_with("FATAL[0000] unknown shorthand flag: 'v' in -v\n")) << sv.err;

  const auto sver = run_cli(Role::singbox, {"version"});
  EXPECT_EQ(sver.status, 0);
  EXPECT_TRUE(sver.out.starts_with("sing-box version 1.13.2\n\nEnvironment: go")) << sver.out;
  // With -n the bare number is the whole output, with no "sing-box version" before it.
  EXPECT_EQ(run_cli(Role::singbox, {"version", "-n"}).out, "1.13.2\n");

  const auto bad = run_cli(Role::mihomo, {"-x"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.err.starts_with("flag provided but not defined: -x\nUsage of ")) << bad.err;
  const auto cmd = run_cli(Role::singbox, {"frobnicate"});
  EXPECT_EQ(cmd.status, 1);
  EXPECT_NE(cmd.err.find("FATAL[0000] unknown command \"frobnicate\" for \"sing-box\""), std::string::npos);
}

// Runs -t on one configuration after another and checks three things: the exit status, the logged
// error and the closing verdict line.
TEST(StandinEngine, MihomoConfigTest) {
  struct Case {
    const char* name;
    std::string config;
    // Matched as the beginning of the logged message, without its closing quote, so "yaml: line "
    // accepts whatever line number and detail follow. CFG stands for the path of the configuration
    // file, which is not known until the process object exists.
    std::string error;  // empty: the test succeeds
  };
  // Ends inside the proxies list. A case can therefore append either another list item, as
  // "duplicate" does, or a new top-level key, as the rule cases do.
  const std::string base = "mixed-port: 7890\nproxies:\n  - {name: n1, type: ss, server: a, port: 1}\n";
  const std::vector<Case> cases{
      {"valid", base + "rules:\n  - MATCH,n1\n", ""},
      {"merge key", "base: &b {type: ss, server: a, port: 1}\nproxies:\n  - {<<: *b, name: n1}\nrules:\n  - MATCH,n1\n",
       ""},
      {"rule target missing", base + "rules:\n  - DOMAIN-SUFFIX,x.com,Foo\n",
       "rules[0] [DOMAIN-SUFFIX,x.com,Foo] error: proxy [Foo] not found"},
      {"missing type", "proxies:\n  - {name: n1, server: a}\n", "proxy 0: missing type"},
      {"unsupported type", "proxies:\n  - {name: n1, type: warp}\n", "proxy 0: unsupport proxy type: warp"},
      {"duplicate", base + "  - {name: n1, type: ss, server: b, port: 2}\n", "proxy n1 is the duplicate name"},
      {"bad log level", "log-level: warn\n", "invalid mode"},
      {"bad mode", "mode: sideways\n", "invalid mode"},
      {"group member missing", base + "proxy-groups:\n  - {name: G, type: select, proxies: [nope]}\n",
       "proxy group[0]: "},
      {"yaml syntax", "a: b\n  c: d: e\n", "yaml: line "},
      {"empty", "  \n", "configuration file CFG is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e(Role::mihomo, c.config);
    e.launch({"-d", e.dir().string(), "-f", e.config_path().string(), "-t"});
    const int status = e.wait_exit();
    const std::string out = e.out();
    // Expected for failing configurations too: the line is printed before the outcome is known.
    EXPECT_NE(out.find("level=info msg=\"Start initial configuration in progress\""), std::string::npos) << out;
    if (c.error.empty()) {
      EXPECT_EQ(status, 0);
      EXPECT_NE(out.find("configuration file " + e.config_path().string() + " test is successful\n"), std::string::npos)
          << out;
    } else {
      EXPECT_EQ(status, 1);
      EXPECT_NE(out.find("level=error msg=\"" + replace_all(c.error, "CFG", e.config_path().string())),
                std::string::npos)
          << out;
      EXPECT_TRUE(out.ends_with("configuration file " + e.config_path().string() + " test failed\n")) << out;
    }
  }
  // A missing configuration file is created with a minimal content.
  Engine e(Role::mihomo, "");
  // With the file gone and no -f given, the engine has to settle on a path from -d alone. Reading
  // config_path() afterwards shows that it chose the same one.
  fs::remove(e.config_path());
  e.launch({"-d", e.dir().string(), "-t"});
  EXPECT_EQ(e.wait_exit(), 0);
  // An exact comparison: the created file has no newline at its end.
  EXPECT_EQ(read_text(e.config_path()), "mixed-port: 7890");
  EXPECT_NE(e.out().find("Can't find config, create a initial config file"), std::string::npos);
}

// The check command reports differently from mihomo's -t: silence on success, and on failure a
// FATAL line on stderr with no closing verdict.
TEST(StandinEngine, SingboxCheck) {
  struct Case {
    const char* name;
    std::string config;
    std::string error;
  };
  const std::vector<Case> cases{
      {"valid", kSingboxConfig, ""},
      {"unknown field", R"({"foo": 1})", "decode config at CFG: json: unknown field \"foo\""},
      {"unknown nested field", R"({"log": {"levle": "info"}})", "decode config at CFG: json: unknown field \"levle\""},
      {"syntax", R"({"log": )", "decode config at CFG: "},
      {"geoip rule",
       R"({"route": {"rules": [{"geoip": ["cn"], "outbound": "direct"}]}, "outbounds": [{"type": "direct", "tag": "direct"}]})",
       "geoip database is deprecated in sing-box 1.8.0 and removed in sing-box 1.12.0"},
      {"old clash_api key", R"({"experimental": {"clash_api": {"store_selected": true}}})",
       "deprecated in sing-box 1.8.0, use experimental.cache_file instead."},
      {"bad rule set", R"({"route": {"rule_set": [{"type": "bogus", "tag": "x"}]}})", "unknown rule-set type: bogus"},
      {"unknown outbound", R"({"outbounds": [{"type": "warp", "tag": "w"}]})",
       "create service: initialize outbound[0]: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e(Role::singbox, c.config);
    e.launch({"check", "-c", e.config_path().string()});
    const int status = e.wait_exit();
    if (c.error.empty()) {
      EXPECT_EQ(status, 0);
      // Both streams are joined so that a stray message on either one fails the case.
      EXPECT_EQ(e.err() + e.out(), "");
    } else {
      EXPECT_EQ(status, 1);
      EXPECT_TRUE(e.err().starts_with("FATAL[0000] ")) << e.err();
      EXPECT_NE(e.err().find(replace_all(c.error, "CFG", e.config_path().string())), std::string::npos) << e.err();
    }
  }
  Engine e(Role::singbox, "{}");
  // The path is relative and does not exist. The message repeats it as it was given, both for the
  // read and for the open.
  e.launch({"check", "-c", "missing.json"});
  EXPECT_EQ(e.wait_exit(), 1);
  EXPECT_NE(e.err().find("FATAL[0000] read config at missing.json: open missing.json: no such file or directory"),
            std::string::npos);
}

// Contrasts what each role survives at start: mihomo gives up on a configuration it cannot parse
// but lives with an occupied proxy port, whereas sing-box exits when a listener cannot open.
TEST(StandinEngine, StartFailures) {
  {  // mihomo: an invalid configuration at start is fatal
    Engine e(Role::mihomo, "mode: sideways\n");
    e.launch();
    EXPECT_EQ(e.wait_exit(), 1);
    EXPECT_NE(e.out().find("level=fatal msg=\"Parse config error: invalid mode\""), std::string::npos) << e.out();
  }
  {  // mihomo: a busy mixed port is only logged
    std::uint16_t busy = 0;
    // Takes a port and keeps listening on it while the engine starts, which makes the engine's own
    // bind fail.
    const int holder = listen_loopback(busy, 1);
    // Replaces the whole placeholder entry, so the engine gets the occupied port instead of the
    // one set aside for it.
    Engine e(Role::mihomo, replace_all(kMihomoConfig, "mixed-port: @MIXED@", "mixed-port: " + std::to_string(busy)));
    // The start succeeding is part of the check: the controller answers although the proxy port
    // did not open.
    ASSERT_TRUE(e.start());
    EXPECT_NE(e.out().find("level=error msg=\"Start Mixed(http+socks) server error: listen tcp 127.0.0.1:" +
                           std::to_string(busy) + ": bind: address already in use\""),
              std::string::npos)
        << e.out();
    ::close(holder);
  }
  {  // sing-box: every start error is fatal, the controller's too
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    // The engine object comes before the bind because it supplies the controller port to occupy,
    // and launch comes after it so that the port is already taken when the process tries to open
    // it.
    Engine e(Role::singbox, kSingboxConfig);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(e.ctl);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(holder, 1);
    // Uses launch rather than start, since the controller is expected never to answer.
    e.launch();
    EXPECT_EQ(e.wait_exit(), 1);
    EXPECT_NE(e.err().find("FATAL[0000] start service: finish-start clash server: external controller listen error: "
                           "listen tcp 127.0.0.1:" +
                           std::to_string(e.ctl) + ": bind: address already in use"),
              std::string::npos)
        << e.err();
    ::close(holder);
  }
}

// ---- controller: common conventions -----------------------------------------------------------------

TEST(StandinEngine, AuthorizationAndConventions) {
  // Both roles share these conventions, so one body covers them; the expected texts differ just
  // where the role is tested.
  for (const Role role : {Role::mihomo, Role::singbox}) {
    SCOPED_TRACE(role == Role::mihomo ? "mihomo" : "sing-box");
    Engine e(role, role == Role::mihomo ? kMihomoConfig : kSingboxConfig);
    ASSERT_TRUE(e.start());
    const std::string unauthorized = "{\"message\":\"Unauthorized\"}\n";
    // The scheme is compared exactly: a lower-case "bearer", a second space or the bare secret are
    // all refused. The empty entry stands for sending no header at all.
    for (const auto& auth : std::vector<std::string>{"", "Bearer wrong", "bearer s3cr3t", "Bearer  s3cr3t", "s3cr3t"}) {
      SCOPED_TRACE(auth);
      const Reply r = auth.empty() ? request(e.ctl, "GET", "/version")
                                   : request(e.ctl, "GET", "/version", {{"Authorization", auth}});
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.body, unauthorized);
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
    // The token is honoured only on a WebSocket upgrade.
    EXPECT_EQ(request(e.ctl, "GET", "/version?token=s3cr3t").status, 401);
    // A stream path makes no difference: requested over plain HTTP, its query token is ignored as
    // well.
    EXPECT_EQ(request(e.ctl, "GET", "/traffic?token=s3cr3t").status, 401);
    Ws bad;
    EXPECT_FALSE(bad.open(e.ctl, "/traffic?token=wrong"));
    EXPECT_EQ(bad.status, 401);
    Ws with_header;  // a WebSocket without a token may use the header
    EXPECT_TRUE(with_header.open(e.ctl, "/traffic", "Bearer s3cr3t"));

    const Reply v = e.get("/version");
    EXPECT_EQ(v.status, 200);
    EXPECT_EQ(v.body, role == Role::mihomo ? "{\"meta\":true,\"version\":\"v1.19.2\"}\n"
                                           : "{\"meta\":true,\"premium\":true,\"version\":\"sing-box 1.13.2\"}\n");
    EXPECT_EQ(e.get("/").body, role == Role::mihomo ? "{\"hello\":\"mihomo\"}\n" : "{\"hello\":\"clash\"}\n");
    const Reply unknown = e.get("/nowhere");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, "404 page not found\n");
    EXPECT_EQ(unknown.header("Content-Type"), "text/plain; charset=utf-8");
    // A known path with the wrong method gives 405 and an empty body, unlike an unknown path,
    // which gives 404 with a line of plain text.
    const Reply wrong_method = e.call("POST", "/version");
    EXPECT_EQ(wrong_method.status, 405);
    EXPECT_EQ(wrong_method.body, "");
    // Closing a connection that does not exist is not an error, so a client may delete one that
    // has just ended by itself.
    const Reply no_content = e.call("DELETE", "/connections/not-a-connection");
    EXPECT_EQ(no_content.status, 204);
    EXPECT_EQ(no_content.body, "");
    EXPECT_EQ(no_content.header("Content-Length"), "<none>");
  }
  // Without a secret nothing is checked.
  Engine open(Role::mihomo, replace_all(kMihomoConfig, "secret: s3cr3t\n", ""));
  // The readiness probe still sends a secret here, which shows that a superfluous header does no
  // harm; the next request sends none.
  ASSERT_TRUE(open.start());
  EXPECT_EQ(request(open.ctl, "GET", "/version").status, 200);
}

// The path has to be split into segments before decoding, otherwise a%2Fb would turn into two
// segments. Each segment is then decoded twice: A%2520B becomes A%20B and then "A B", so the proxy
// really named "A%20B" cannot be reached this way. For 50%25OFF the first pass gives 50%OFF, and
// "%OF" is no valid escape, so that text is kept.
TEST(StandinEngine, PathSegmentsAreDecodedLikeTheEngine) {
  Engine e(Role::mihomo, kMihomoConfig);
  ASSERT_TRUE(e.start());
  const std::vector<std::pair<std::string, int>> cases{
      {"/proxies/Proxy%20A", 200}, {"/proxies/%F0%9F%87%AD%F0%9F%87%B0%20HK", 200},
      {"/proxies/a%2Fb", 200},     {"/proxies/A%2520B", 404},  // decoded twice: looked up as "A B"
      {"/proxies/50%25OFF", 200},                              // the second decoding fails and is ignored
      {"/proxies/Nope", 404},
  };
  for (const auto& [target, status] : cases) {
    SCOPED_TRACE(target);
    const Reply r = e.get(target);
    EXPECT_EQ(r.status, status);
    if (status == 404) {
      EXPECT_EQ(r.body, "{\"message\":\"Resource not found\"}\n");
    }
  }
  // The status alone would not show which proxy was found, so the returned names are compared as
  // well.
  EXPECT_EQ(e.get("/proxies/a%2Fb").json()["name"], "a/b");
  EXPECT_EQ(e.get("/proxies/50%25OFF").json()["name"], "50%OFF");
}

// ---- mihomo controller ---------------------------------------------------------------------------------

TEST(StandinEngine, MihomoProxiesAndSelection) {
  // The steps build on each other: the choices made here are checked again after the table of
  // refused requests and after a restart.
  Engine e(Role::mihomo, kMihomoConfig);
  ASSERT_TRUE(e.start());
  const Reply all = e.get("/proxies");
  EXPECT_EQ(all.header("Content-Type"), "application/json");
  EXPECT_TRUE(all.body.ends_with("}\n"));
  // Parsed once and kept as a snapshot, so the checks on it describe the state before a selection
  // is made.
  const Json proxies = all.json()["proxies"];
  for (const char* builtin : {"DIRECT", "REJECT", "REJECT-DROP", "COMPATIBLE", "PASS", "GLOBAL"})
    EXPECT_TRUE(proxies.contains(builtin)) << builtin;
  EXPECT_EQ(proxies["GLOBAL"]["type"], "Selector");
  // The order is DIRECT and REJECT, then the proxies and then the groups, each in file order. The
  // other built-in outbounds exist but are not offered here.
  EXPECT_EQ(proxies["GLOBAL"]["all"],
            Json::parse(R"(["DIRECT","REJECT","Proxy A","🇭🇰 HK","a/b","A%20B","50%OFF","Select","Auto","Dead"])"));
  const Json node = proxies["Proxy A"];
  EXPECT_EQ(node["type"], "Shadowsocks");
  EXPECT_EQ(node["alive"], true);
  EXPECT_EQ(node["history"], Json::array());
  EXPECT_EQ(node["extra"], Json::object());
  // With no stored choice a select group points to its first member.
  EXPECT_EQ(proxies["Select"]["now"], "Auto");
  EXPECT_EQ(proxies["Auto"]["fixed"], "");
  EXPECT_EQ(proxies["Auto"]["testUrl"], "https://probe.example/204");
  // Keys of a proxy come out in byte order.
  EXPECT_LT(all.body.find("\"alive\""), all.body.find("\"dialer-proxy\""));

  EXPECT_EQ(e.call("PUT", "/proxies/Select", R"({"name":"🇭🇰 HK"})").status, 204);
  EXPECT_EQ(e.get("/proxies/Select").json()["now"], "🇭🇰 HK");
  // A url-test group accepts a choice too and shows it in `fixed`. The sing-box role refuses the
  // same request with "Must be a Selector".
  EXPECT_EQ(e.call("PUT", "/proxies/Auto", R"({"name":"🇭🇰 HK"})").status, 204);
  EXPECT_EQ(e.get("/proxies/Auto").json()["fixed"], "🇭🇰 HK");
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* reply;
  };
  // The rows run in order against one engine. The last one removes the pin set on Auto above,
  // which the check after the loop relies on. DELETE undoes a pin, so a select group, which has
  // none, answers "Body invalid".
  const std::vector<Case> cases{
      {"PUT", "/proxies/Select", R"({"name":"Nope"})", 400, R"({"message":"Selector update error: proxy not exist"})"},
      {"PUT", "/proxies/Select", "not json", 400, R"({"message":"Body invalid"})"},
      {"PUT", "/proxies/Proxy%20A", R"({"name":"x"})", 400, R"({"message":"Must be a Selector"})"},
      {"PUT", "/proxies/Nope", R"({"name":"x"})", 404, R"({"message":"Resource not found"})"},
      {"DELETE", "/proxies/Select", "", 400, R"({"message":"Body invalid"})"},
      {"DELETE", "/proxies/Nope", "", 404, R"({"message":"Resource not found"})"},
      {"DELETE", "/proxies/Auto", "", 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const Reply r = e.call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.status == 204 ? std::string() : std::string(c.reply) + "\n");
  }
  EXPECT_EQ(e.get("/proxies/Auto").json()["fixed"], "");
  // Choices are kept in the home directory and come back after a restart.
  e.stop();
  // The same object is started again, so the process finds the home directory that the first run
  // left behind.
  ASSERT_TRUE(e.start());
  EXPECT_EQ(e.get("/proxies/Select").json()["now"], "🇭🇰 HK");

  const Json groups = e.get("/group").json()["proxies"];
  ASSERT_TRUE(groups.is_array());
  for (const auto& g : groups) EXPECT_TRUE(g.contains("all"));
  // Proxy A exists, but it is not a group, so this path does not find it.
  EXPECT_EQ(e.get("/group/Proxy%20A").status, 404);
  EXPECT_EQ(e.get("/group/Select").json()["type"], "Selector");
}

// Covers single and group delay tests together, because both write to the same per-node state that
// the later checks read.
TEST(StandinEngine, MihomoDelayTests) {
  Engine e(Role::mihomo, kMihomoConfig);
  ASSERT_TRUE(e.start());
  const auto delay = [&](const std::string& target) { return e.get(target); };
  const Reply first = delay("/proxies/Proxy%20A/delay?url=https%3A%2F%2Fprobe.example%2F204&timeout=5000");
  ASSERT_EQ(first.status, 200) << first.body;
  const int figure = first.json()["delay"];
  EXPECT_GT(figure, 0);
  EXPECT_EQ(delay("/proxies/Proxy%20A/delay?url=https://probe.example/204&timeout=5000").json()["delay"],
            figure);  // stable
  const Json node = e.get("/proxies/Proxy%20A").json();
  // Two tests have run by now, and each adds an entry, with the newest at the end.
  EXPECT_EQ(node["history"].size(), 2u);
  EXPECT_EQ(node["history"][1]["delay"], figure);
  // Results are also kept per URL under its decoded form: the first request sent the URL
  // percent-encoded and the second sent it plain.
  EXPECT_EQ(node["extra"]["https://probe.example/204"]["alive"], true);

  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  // A single proxy's timeout has to fit 16 bits, so 40000 is over the limit of 32767. REJECT fails
  // at once and gives 503, while REJECT-DROP never answers and gives 504. A limit of 1 ms is below
  // the node's own figure, so that also ends as a timeout.
  const std::vector<Case> cases{
      {"/proxies/Proxy%20A/delay?url=https://x/&timeout=40000", 400, R"({"message":"Body invalid"})"},  // int16
      {"/proxies/Proxy%20A/delay?url=https://x/&timeout=", 400, R"({"message":"Body invalid"})"},
      {"/proxies/Proxy%20A/delay?url=https://x/&timeout=abc", 400, R"({"message":"Body invalid"})"},
      {"/proxies/Proxy%20A/delay?url=https://x/&timeout=5000&expected=2xx", 400, R"({"message":"Body invalid"})"},
      {"/proxies/Nope/delay?url=https://x/&timeout=5000", 404, R"({"message":"Resource not found"})"},
      {"/proxies/REJECT/delay?url=https://x/&timeout=5000", 503,
       R"({"message":"An error occurred in the delay test"})"},
      {"/proxies/Proxy%20A/delay?url=ftp://x/&timeout=5000", 503,
       R"({"message":"An error occurred in the delay test"})"},
      {"/proxies/REJECT-DROP/delay?url=https://x/&timeout=300", 504, R"({"message":"Timeout"})"},
      {"/proxies/Proxy%20A/delay?url=https://x/&timeout=1", 504, R"({"message":"Timeout"})"},
      {"/group/Dead/delay?url=https://x/&timeout=300", 504, R"({"message":"get delay: all proxies timeout"})"},
      {"/group/Proxy%20A/delay?url=https://x/&timeout=300", 404, R"({"message":"Resource not found"})"},
      {"/group/Select/delay?url=https://x/&timeout=x", 400, R"({"message":"Body invalid"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Reply r = delay(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, std::string(c.body) + "\n");
  }
  // A failed test is recorded as 0 and marks the node dead.
  const Json reject = e.get("/proxies/REJECT").json();
  EXPECT_EQ(reject["alive"], false);
  // Index 0 is the oldest entry, left by the REJECT row of the table above.
  EXPECT_EQ(reject["history"][0]["delay"], 0);
  // An unmet `expected` still answers 200, but the per-URL record is a failure.
  const Reply unmet = delay("/proxies/Proxy%20A/delay?url=https://other.example/&timeout=5000&expected=200");
  EXPECT_EQ(unmet.status, 200);
  EXPECT_EQ(e.get("/proxies/Proxy%20A").json()["extra"]["https://other.example/"]["alive"], false);

  // A group test reports every member that answered, keys in byte order; a group's timeout is 32-bit.
  const Reply group = delay("/group/Select/delay?url=https://x/&timeout=40000");
  // The same 40000 that a single proxy refuses is accepted for a group.
  ASSERT_EQ(group.status, 200) << group.body;
  const Json map = group.json();
  // Select has four members, Auto, Proxy A, the HK node and DIRECT, and all of them answer.
  EXPECT_EQ(map.size(), 4u);
  // This test used another URL than the first one, yet the figure is equal: it belongs to the node
  // and not to the URL.
  EXPECT_EQ(map["Proxy A"], figure);
  EXPECT_TRUE(map.contains("Auto") && map.contains("DIRECT"));
  // A group test clears a pinned choice first.
  ASSERT_EQ(e.call("PUT", "/proxies/Auto", R"({"name":"🇭🇰 HK"})").status, 204);
  // The answer does not depend on the URL in the query, because Auto has one of its own in the
  // configuration.
  ASSERT_EQ(delay("/group/Auto/delay?url=https://ignored/&timeout=5000").status, 200);
  const Json autog = e.get("/proxies/Auto").json();
  EXPECT_EQ(autog["fixed"], "");
  EXPECT_TRUE(e.get("/proxies/Proxy%20A").json()["extra"].contains("https://probe.example/204"));  // own URL used
}

// A PATCH of TUN settings can answer 204 without TUN coming up, so the test reads the state back
// from /configs after each step.
TEST(StandinEngine, MihomoConfigsPatchAndTun) {
  Engine e(Role::mihomo, kMihomoConfig);
  ASSERT_TRUE(e.start());
  Json c = e.get("/configs").json();
  EXPECT_EQ(c["mode"], "rule");
  EXPECT_EQ(c["mixed-port"], e.mixed);
  EXPECT_EQ(c["tun"]["enable"], false);
  EXPECT_EQ(c["tun"]["device"], "");
  EXPECT_EQ(c["tun"]["stack"], "gVisor");

  struct Case {
    const char* body;
    int status;
  };
  // One valid change is followed by four refused ones. The mode read back after the loop is still
  // the one from the first row, so the refused bodies changed nothing.
  for (const auto& [body, status] : std::vector<Case>{{R"({"mode":"Global"})", 204},
                                                      {R"({"mode":"sideways"})", 400},
                                                      {R"({"log-level":"warn"})", 400},
                                                      {R"({"tun":{"stack":"bogus"}})", 400},
                                                      {"nope", 400}}) {
    SCOPED_TRACE(body);
    const Reply r = e.call("PATCH", "/configs", body);
    EXPECT_EQ(r.status, status);
    if (status == 400) {
      EXPECT_EQ(r.body, "{\"message\":\"Body invalid\"}\n");
    }
  }
  // The mode was sent as "Global" and is shown in lower case.
  EXPECT_EQ(e.get("/configs").json()["mode"], "global");

  ASSERT_EQ(e.call("PATCH", "/configs", R"({"tun":{"enable":true,"device":"eth9"}})").status, 204);
  c = e.get("/configs").json();
  EXPECT_EQ(c["tun"]["enable"], true);
  // The requested name eth9 is not used: the reply and the log both name the device that was
  // opened.
  EXPECT_EQ(c["tun"]["device"], "utun5");
  EXPECT_TRUE(e.wait_log("[TUN] Tun adapter listening at: utun5("));
  // A TUN object without `enable` switches TUN off.
  ASSERT_EQ(e.call("PATCH", "/configs", R"({"tun":{"stack":"system"}})").status, 204);
  c = e.get("/configs").json();
  EXPECT_EQ(c["tun"]["enable"], false);
  // The stack was stored although the same request switched TUN off, so settings and switch are
  // handled separately.
  EXPECT_EQ(c["tun"]["stack"], "System");

  // A TUN failure still answers 204; the log and GET /configs tell.
  e.fault("tun_fail=operation not permitted");
  ASSERT_EQ(e.call("PATCH", "/configs", R"({"tun":{"enable":true}})").status, 204);
  EXPECT_TRUE(e.wait_log("level=error msg=\"Start TUN listening error: operation not permitted\""));
  // The request asked for TUN on, but the state shows what is running rather than what was wanted.
  EXPECT_EQ(e.get("/configs").json()["tun"]["enable"], false);
}

// Follows one engine through refused reloads, a reload from the file and one from a payload,
// watching what each of them keeps and what it replaces.
TEST(StandinEngine, MihomoHotReload) {
  Engine e(Role::mihomo, kMihomoConfig);
  ASSERT_TRUE(e.start());
  // Differs from the file's mode, rule. If a refused reload were applied in part, the mode would
  // jump back and give it away.
  ASSERT_EQ(e.call("PATCH", "/configs", R"({"mode":"direct"})").status, 204);
  // Not the group's first member, so finding it after the reload proves that the choice was
  // carried over rather than reset.
  ASSERT_EQ(e.call("PUT", "/proxies/Select", R"({"name":"DIRECT"})").status, 204);

  const std::string path = e.config_path().string();
  struct Case {
    std::string body;
    std::string message;
  };
  // The stream is a temporary that closes at the end of the statement, so the empty file is on
  // disk before the engine is asked to read it.
  std::ofstream(e.dir() / "empty.yaml") << "";
  const std::vector<Case> errors{
      {"nope", "Body invalid"},
      {R"({"path":"relative.yaml","payload":""})", "path is not a absolute path"},
      {R"({"path":")" + (e.dir() / "missing.yaml").string() + R"(","payload":""})",
       "stat " + (e.dir() / "missing.yaml").string() + ": no such file or directory"},
      {R"({"path":")" + (e.dir() / "empty.yaml").string() + R"(","payload":""})",
       "configuration file " + (e.dir() / "empty.yaml").string() + " is empty"},
      {R"({"path":"","payload":"rules:\n  - MATCH,Nowhere\n"})",
       "rules[0] [MATCH,Nowhere] error: proxy [Nowhere] not found"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.body);
    const Reply r = e.call("PUT", "/configs?force=true", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["message"], c.message);
  }
  EXPECT_EQ(e.get("/configs").json()["mode"], "direct");  // untouched by the failures

  // A new file: new proxies, the file's mode, the old controller address and secret.
  std::string next = replace_all(kMihomoConfig, "secret: s3cr3t", "secret: other");
  // The added proxy is attached to the complete 50%OFF line, because a new list item has to come
  // before the proxy-groups key.
  next = replace_all(next, "  - {name: \"50%OFF\", type: http, server: e.example, port: 5}\n",
                     "  - {name: \"50%OFF\", type: http, server: e.example, port: 5}\n  - {name: Fresh, type: ss, "
                     "server: f, port: 6}\n");
  e.write_config(next);
  // An empty payload means that the file at `path` is read. The raw string is interrupted to
  // insert that path.
  const Reply ok = e.call("PUT", "/configs?force=true", R"({"path":")" + path + R"(","payload":""})");
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(ok.body, "");
  EXPECT_EQ(e.get("/proxies/Fresh").status, 200);
  EXPECT_EQ(e.get("/configs").json()["mode"], "rule");
  // The new file's secret is refused, since a hot reload leaves the controller as it was. That is
  // why the other requests here go on using the old one.
  EXPECT_EQ(e.get("/version", "other").status, 401);
  EXPECT_EQ(e.get("/proxies/Select").json()["now"], "DIRECT");  // stored choice restored

  // The payload wins over the path.
  EXPECT_EQ(
      e.call("PUT", "/configs", R"({"path":"","payload":"mixed-port: 1\nproxies:\n  - {name: Only, type: ss}\n"})")
          .status,
      204);
  EXPECT_EQ(e.get("/proxies/Only").status, 200);
  // A reload replaces the whole set of proxies instead of merging, so the one added a step earlier
  // is gone.
  EXPECT_EQ(e.get("/proxies/Fresh").status, 404);
  // The payload asked for port 1, but without force the running port stays.
  EXPECT_EQ(e.get("/configs").json()["mixed-port"], e.mixed);  // ports change only with force=true
}

TEST(StandinEngine, MihomoRulesAndDns) {
  Engine e(Role::mihomo, kMihomoConfig);
  ASSERT_TRUE(e.start());
  const Reply rules = e.get("/rules");
  // Compared as text rather than as parsed JSON, so that the order of keys and the final newline
  // are checked too.
  EXPECT_EQ(rules.body, R"({"rules":[{"type":"DomainSuffix","payload":"blocked.test","proxy":"REJECT","size":-1},)"
                        R"({"type":"DomainSuffix","payload":"google.com","proxy":"Select","size":-1},)"
                        R"({"type":"Match","payload":"","proxy":"DIRECT","size":-1}]})"
                        "\n");
  EXPECT_EQ(e.get("/dns/query?name=example.com&type=A").body, "{\"message\":\"DNS section is disabled\"}\n");
  EXPECT_EQ(e.get("/dns/query?name=example.com&type=A").status, 500);

  // A second engine with DNS switched on and one hosts entry, so that the lookup has a known
  // answer without a real name server.
  Engine d(Role::mihomo, std::string(kMihomoConfig) + "dns:\n  enable: true\nhosts:\n  router.lan: 192.168.1.1\n");
  ASSERT_TRUE(d.start());
  const Json a = d.get("/dns/query?name=router.lan&type=A").json();
  EXPECT_EQ(a["Answer"][0]["data"], "192.168.1.1");
  // The answer carries the fully qualified name, with the dot at its end that the query did not
  // have.
  EXPECT_EQ(a["Answer"][0]["name"], "router.lan.");
  EXPECT_EQ(a["Question"][0]["Qtype"], 1);
  // The sing-box role does include this field, so its absence is a difference between the roles.
  EXPECT_FALSE(a.contains("Server"));
  EXPECT_EQ(d.get("/dns/query?name=x&type=BOGUS").status, 400);
  EXPECT_EQ(d.get("/dns/query?name=x&type=BOGUS").body, "{\"message\":\"invalid query type\"}\n");
}

// Checks when frames arrive as well as what they say. A read that returns nothing within its limit
// is the proof that a stream is silent.
TEST(StandinEngine, MihomoStreams) {
  Engine e(Role::mihomo, kMihomoConfig);
  ASSERT_TRUE(e.start());
  // Connections: a snapshot at once, `null` when empty; then one per interval.
  Ws conns;
  ASSERT_TRUE(conns.open(e.ctl, "/connections?interval=100&token=s3cr3t"));
  // Taken once the socket is open, so the 500 ms limit covers the wait for the first frame and not
  // the handshake.
  const auto t0 = std::chrono::steady_clock::now();
  const auto first = conns.read(2000);
  ASSERT_TRUE(first);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_TRUE(first->ends_with("}\n"));
  EXPECT_EQ(Json::parse(*first)["connections"], nullptr);
  // A second frame shows that the interval repeats.
  EXPECT_TRUE(conns.read(2000));
  // A bad interval upgrades but sends nothing; interval 0 sends one snapshot and stops.
  Ws bad;
  ASSERT_TRUE(bad.open(e.ctl, "/connections?interval=x&token=s3cr3t"));
  EXPECT_FALSE(bad.read(300));
  Ws once;
  ASSERT_TRUE(once.open(e.ctl, "/connections?interval=0&token=s3cr3t"));
  EXPECT_TRUE(once.read(1000));
  EXPECT_FALSE(once.read(300));
  // Without an upgrade /connections is one snapshot.
  const Reply snap = e.get("/connections");
  EXPECT_EQ(snap.status, 200);
  EXPECT_EQ(Json::parse(snap.body)["uploadTotal"], 0);
  // Its memory figure is 0 until someone streams /memory, whose frames refresh it (the first is 0).
  EXPECT_EQ(Json::parse(snap.body)["memory"], 0);
  Ws memory;
  ASSERT_TRUE(memory.open(e.ctl, "/memory?token=s3cr3t"));
  const auto first_memory = memory.read(3000);
  ASSERT_TRUE(first_memory);
  EXPECT_EQ(*first_memory, "{\"inuse\":0,\"oslimit\":0}\n");
  const auto next_memory = memory.read(3000);
  ASSERT_TRUE(next_memory);
  EXPECT_GT(Json::parse(*next_memory)["inuse"].get<std::uint64_t>(), 0u);
  EXPECT_GT(Json::parse(e.get("/connections").body)["memory"].get<std::uint64_t>(), 0u);

  // Traffic: the first frame comes after about a second.
  Ws traffic;
  ASSERT_TRUE(traffic.open(e.ctl, "/traffic?token=s3cr3t"));
  const auto t1 = std::chrono::steady_clock::now();
  // Nothing may arrive within 700 ms: unlike /connections, this stream sends no frame on opening.
  EXPECT_FALSE(traffic.read(700));
  Ws traffic2;
  ASSERT_TRUE(traffic2.open(e.ctl, "/traffic?token=s3cr3t"));
  const auto frame = traffic2.read(3000);
  ASSERT_TRUE(frame);
  EXPECT_GE(std::chrono::steady_clock::now() - t1, 900ms);
  EXPECT_EQ(*frame, "{\"up\":0,\"down\":0}\n");

  // Logs: a bad level is refused; records are sent only when there are some, at or above the level.
  EXPECT_EQ(e.get("/logs?level=warn").status, 400);
  Ws logs, warnings;
  // Both subscriptions are opened before the event that they are to report. What the engine logged
  // while starting is not replayed, as the silent read below shows.
  ASSERT_TRUE(logs.open(e.ctl, "/logs?level=info&token=s3cr3t"));
  ASSERT_TRUE(warnings.open(e.ctl, "/logs?level=warning&token=s3cr3t"));
  EXPECT_FALSE(logs.read(300));
  // The value 1 selects the default error text. Any other text is used as the message itself, as
  // in MihomoConfigsPatchAndTun, where "operation not permitted" appears without the part about
  // the interface.
  e.fault("tun_fail=1");
  ASSERT_EQ(e.call("PATCH", "/configs", R"({"tun":{"enable":true}})").status, 204);
  // Read from the subscription at level warning, which shows that a more severe record passes the
  // filter.
  const auto record = warnings.read(3000);
  ASSERT_TRUE(record);
  EXPECT_EQ(*record,
            "{\"type\":\"error\",\"payload\":\"Start TUN listening error: configure tun interface: operation not "
            "permitted\"}\n");
  // Debug records reach subscribers even though the configuration logs at info.
  Ws debug;
  ASSERT_TRUE(debug.open(e.ctl, "/logs?level=debug&token=s3cr3t"));

  // Plain HTTP streams are chunked, one JSON object per line.
  const auto head = velmoran::standin::test::stream_head(e.ctl, "/traffic", "Bearer s3cr3t");
  ASSERT_TRUE(head.ok);
  EXPECT_TRUE(head.chunked);
  EXPECT_EQ(head.content_type, "application/json");
}

// Follows real traffic through the mixed port in three ways, plain HTTP, CONNECT and SOCKS5, and
// checks each of them against the log, the connection list or the byte counters.
TEST(StandinEngine, MixedPortForwardsAndIsTracked) {
  for (const Role role : {Role::mihomo, Role::singbox}) {
    SCOPED_TRACE(role == Role::mihomo ? "mihomo" : "sing-box");
    // Declared before the engine and therefore destroyed after it, so the far end of the tunnels
    // is still there while the engine stops.
    Upstream up;
    Engine e(role, role == Role::mihomo ? kMihomoConfig : kSingboxConfig);
    ASSERT_TRUE(e.start());
    const std::string upstream = "127.0.0.1:" + std::to_string(up.port);
    // Has to equal what Upstream sends, byte for byte. It is 39 bytes long, so a full answer with
    // its 19-byte body is 58.
    const std::string response_head = "HTTP/1.1 200 OK\r\nContent-Length: 19\r\n\r\n";

    Ws logs;
    ASSERT_TRUE(logs.open(e.ctl, "/logs?level=info&token=s3cr3t"));
    // Plain HTTP through the proxy.
    {
      Raw r(e.mixed);
      // A client that talks to a proxy puts the whole URL into the request line; the engine takes
      // the destination from it.
      r.send("GET http://" + upstream + "/hello HTTP/1.1\r\nHost: " + upstream +
             "\r\nProxy-Connection: keep-alive\r\n\r\n");
      EXPECT_EQ(r.recv_until("upstream"), response_head + "hello from upstream");
    }
    // The engine's log line for it, as a /logs frame.
    const auto frame = logs.read(60000);
    ASSERT_TRUE(frame);
    const Json record = Json::parse(*frame);
    EXPECT_EQ(record["type"], "info");
    // The mihomo line names the rule and the outbound; a MATCH rule has no payload, hence the
    // empty brackets in "Match()". The sing-box line starts with an identifier and the elapsed
    // time in brackets, so just the fixed part after them is compared.
    if (role == Role::mihomo) {
      EXPECT_TRUE(record["payload"].get<std::string>().starts_with("[TCP] 127.0.0.1:")) << *frame;
      EXPECT_TRUE(record["payload"].get<std::string>().ends_with(" --> " + upstream + " match Match() using DIRECT"))
          << *frame;
    } else {
      EXPECT_TRUE(record["payload"].get<std::string>().starts_with("[")) << *frame;
      EXPECT_NE(record["payload"].get<std::string>().find(
                    " 0ms] inbound/mixed[mixed-in]: inbound connection from 127.0.0.1:"),
                std::string::npos)
          << *frame;
    }
    // The plain request's connection ended with its socket; the engine notices that a moment later.
    EXPECT_TRUE(wait_until([&] { return Json::parse(e.get("/connections").body)["connections"].empty(); }, 60s));
    // CONNECT: the tunnel is listed while it is open, then closed by DELETE /connections/{id}.
    {
      Raw r(e.mixed);
      r.send("CONNECT " + upstream + " HTTP/1.1\r\nHost: " + upstream + "\r\n\r\n");
      // The comparison is exact, so a header added to the proxy's reply would fail it.
      EXPECT_EQ(r.recv_until("\r\n\r\n"), "HTTP/1.1 200 Connection established\r\n\r\n");
      r.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(r.recv_until("upstream"), response_head + "hello from upstream");
      const Json snap = Json::parse(e.get("/connections").body);
      // One entry is expected, which holds because the test has waited for the plain request's
      // connection to leave the list.
      ASSERT_EQ(snap["connections"].size(), 1u) << snap.dump();
      const Json c = snap["connections"][0];
      EXPECT_EQ(c["metadata"]["host"], "127.0.0.1");
      EXPECT_EQ(c["metadata"]["destinationPort"], std::to_string(up.port));
      EXPECT_EQ(c["metadata"]["sourceIP"], "127.0.0.1");
      EXPECT_GT(c["upload"].get<int>(), 0);
      // Counts the tunnelled answer alone, 39 + 19 = 58 bytes. The proxy's own "Connection
      // established" reply is not included.
      EXPECT_EQ(c["download"], response_head.size() + 19);
      if (role == Role::mihomo) {
        EXPECT_EQ(c["metadata"]["type"], "HTTPS");
        EXPECT_EQ(c["metadata"]["inboundName"], "DEFAULT-MIXED");
        EXPECT_EQ(c["chains"], Json::array({"DIRECT"}));
        EXPECT_EQ(c["rule"], "Match");
        EXPECT_EQ(c["rulePayload"], "");
      } else {
        EXPECT_EQ(c["metadata"]["type"], "mixed/mixed-in");
        EXPECT_FALSE(c["metadata"].contains("inboundIP"));
        EXPECT_EQ(c["rule"], "final");
        EXPECT_EQ(c["chains"], Json::array({"direct"}));
      }
      // The total also covers connections that have ended: the plain request and this tunnel
      // brought 58 bytes each, so at least 116.
      EXPECT_GE(snap["downloadTotal"].get<int>(), 2 * (static_cast<int>(response_head.size()) + 19));
      // Generated connections are listed after the real ones.
      e.fault("generated_connections=2");
      const Json listed = Json::parse(e.get("/connections").body)["connections"];
      ASSERT_EQ(listed.size(), 3u) << listed.dump();
      EXPECT_EQ(listed[0]["id"], c["id"]);
      EXPECT_EQ(listed[1]["metadata"]["host"], "site0.example");
      EXPECT_EQ(listed[2]["metadata"]["host"], "site1.example");
      // Switched off before the real connection is closed, since the list could not become empty
      // while generated entries are in it.
      e.fault("generated_connections=0");
      EXPECT_EQ(e.call("DELETE", "/connections/" + c["id"].get<std::string>()).status, 204);
      // The answer has been read completely, so the next thing on the socket is the close caused
      // by the DELETE.
      EXPECT_TRUE(r.closed_by_peer());
      // The record goes once the relay has ended, shortly after the sockets are shut down, so the
      // list is polled instead of read once.
      EXPECT_TRUE(wait_until(
          [&] {
            const Json s = Json::parse(e.get("/connections").body);
            // With nothing to list, mihomo writes null and sing-box an empty array. Json::empty()
            // is true for both, so is_null is needed to hold mihomo to its form.
            return role == Role::mihomo ? s["connections"].is_null() : s["connections"].empty();
          },
          60s));
    }
    // SOCKS5 with a domain name, and a rejected destination.
    {
      Raw r(e.mixed);
      ASSERT_EQ(socks5_connect(r, "localhost", up.port), "0");
      r.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(r.recv_until("upstream"), response_head + "hello from upstream");
      const Json c = Json::parse(e.get("/connections").body)["connections"][0];
      EXPECT_EQ(c["metadata"]["host"], "localhost");
      if (role == Role::mihomo) {
        EXPECT_EQ(c["metadata"]["type"], "Socks5");
      }
    }
    if (role == Role::mihomo) {
      Raw r(e.mixed);
      // The name falls under the suffix rule for blocked.test. The client is told "5", connection
      // refused, and the log names the rule responsible.
      EXPECT_EQ(socks5_connect(r, "www.blocked.test", 443), "5");
      EXPECT_TRUE(e.wait_log("www.blocked.test:443 match DomainSuffix(blocked.test) using REJECT"));
    } else {
      EXPECT_TRUE(e.wait_log("inbound/mixed[mixed-in]: inbound connection to localhost:" + std::to_string(up.port)));
    }
    // The traffic stream reports the bytes of the last second.
    Ws traffic;
    // Opened before the request, so the seconds in which its bytes are counted fall within this
    // stream.
    ASSERT_TRUE(traffic.open(e.ctl, "/traffic?token=s3cr3t"));
    {
      Raw r(e.mixed);
      r.send("GET http://" + upstream + "/ HTTP/1.1\r\nHost: " + upstream + "\r\n\r\n");
      r.recv_until("upstream");
    }
    // A frame a second; on a loaded machine the request's bytes may land a few frames later.
    bool saw_traffic = false;
    for (int i = 0; i < 30 && !saw_traffic; ++i) {
      const auto f = traffic.read(60000);
      ASSERT_TRUE(f);
      saw_traffic = Json::parse(*f)["down"].get<int>() > 0;
    }
    EXPECT_TRUE(saw_traffic);
  }
}

// ---- sing-box controller -------------------------------------------------------------------------------

TEST(StandinEngine, SingboxDifferences) {
  // Goes through the places where the sing-box role answers the same requests in another way,
  // largely in an order that lets one step prepare the next.
  Engine e(Role::singbox, kSingboxConfig);
  ASSERT_TRUE(e.start());
  EXPECT_EQ(
      e.get("/configs").body,
      R"({"port":0,"socks-port":0,"redir-port":0,"tproxy-port":0,"mixed-port":0,"allow-lan":false,)"
      R"("bind-address":"*","mode":"Rule","mode-list":["Rule","Global"],"log-level":"info","ipv6":false,"tun":null})"
      "\n");
  EXPECT_EQ(e.call("PATCH", "/configs", R"({"mode":"global"})").status, 204);
  // The mode was sent in lower case and comes back in the spelling of the mode list, so names are
  // matched regardless of case.
  EXPECT_EQ(e.get("/configs").json()["mode"], "Global");
  EXPECT_TRUE(e.wait_log("clash-api: updated mode: Global"));
  EXPECT_EQ(e.call("PATCH", "/configs", R"({"mode":"direct","tun":{"enable":true}})").status,
            204);  // unknown mode, TUN ignored
  EXPECT_EQ(e.get("/configs").json()["mode"], "Global");
  EXPECT_EQ(e.call("PATCH", "/configs", "nope").status, 400);
  // The path does not exist and the answer is still 204: this role accepts the request without
  // reading the file. It reloads on SIGHUP instead.
  EXPECT_EQ(e.call("PUT", "/configs?force=true", R"({"path":"/nowhere","payload":""})").status, 204);

  const Reply proxies = e.get("/proxies");
  EXPECT_EQ(proxies.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(proxies.body.ends_with("\n"));
  // The comparison covers the beginning of the text, to fix the order: GLOBAL comes first with its
  // keys sorted, while the entries after it use an order of their own. In this configuration its
  // `now` equals the route's final outbound.
  EXPECT_TRUE(proxies.body.starts_with(
      R"({"proxies":{"GLOBAL":{"all":["proxy","auto","hk-01","jp-01"],"history":[],"name":"GLOBAL","now":"direct","type":"Fallback","udp":true},)"
      R"("proxy":{"type":"Selector","name":"proxy","udp":true,"history":[],"now":"auto","all":["auto","hk-01","direct"]})"))
      << proxies.body;
  EXPECT_EQ(proxies.body.find("\"alive\""), std::string::npos);
  // GLOBAL appears in the full list but cannot be fetched as a proxy of its own.
  EXPECT_EQ(e.get("/proxies/GLOBAL").status, 404);

  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* reply;
  };
  // A null reply stands for an empty body. The last row leaves the selector on hk-01, and the
  // checks on its `now` and on its history below depend on that.
  const std::vector<Case> cases{
      {"PUT", "/proxies/proxy", R"({"name":"jp-01"})", 400, R"({"message":"Selector update error: not found"})"},
      {"PUT", "/proxies/auto", R"({"name":"hk-01"})", 400, R"({"message":"Must be a Selector"})"},
      {"PUT", "/proxies/GLOBAL", R"({"name":"hk-01"})", 404, R"({"message":"Resource not found"})"},
      {"DELETE", "/proxies/auto", "", 405, nullptr},
      {"PUT", "/proxies/proxy", R"({"name":"hk-01"})", 204, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const Reply r = e.call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply == nullptr ? std::string() : std::string(c.reply) + "\n");
  }
  EXPECT_NE(e.get("/proxies/proxy").body.find("\"now\":\"hk-01\""), std::string::npos);

  // The raw strings use the delimiter J because the expected text contains a closing bracket
  // followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(e.get("/rules").body,
            R"J({"rules":[{"type":"default","payload":"clash_mode=Global","proxy":"route(proxy)"},)J"
            R"J({"type":"default","payload":"domain_suffix=google.com","proxy":"route(proxy)"}]})J"
            "\n");

  // Delay tests: an http:// URL becomes the default probe; one history entry, removed on failure.
  const Reply d = e.get("/proxies/hk-01/delay?url=http://x/&timeout=5000");
  ASSERT_EQ(d.status, 200);
  EXPECT_EQ(Json::parse(e.get("/proxies/hk-01").body)["history"].size(), 1u);
  EXPECT_EQ(Json::parse(e.get("/proxies/proxy").body)["history"].size(), 1u);  // the leaf's history
  EXPECT_EQ(e.get("/proxies/hk-01/delay?url=https://x/&timeout=99999").status, 400);
  // Fails both nodes. Of the members of "proxy", auto has nothing left that works and hk-01 is
  // down, so direct is the one that remains for the group test.
  e.fault("delay_fail=hk-01,jp-01");
  EXPECT_EQ(e.get("/proxies/hk-01/delay?url=https://x/&timeout=5000").status, 503);
  EXPECT_EQ(Json::parse(e.get("/proxies/hk-01").body)["history"], Json::array());
  // A selector's group test answers 200 with the successes only, possibly none.
  const Reply g = e.get("/group/proxy/delay?url=https://x/&timeout=2000");
  EXPECT_EQ(g.status, 200);
  // The figure for direct is obtained from a test of its own and not written out, which works
  // because a node's figure is the same from test to test.
  EXPECT_EQ(g.body,
            "{\"direct\":" +
                std::to_string(
                    Json::parse(e.get("/proxies/direct/delay?url=https://x/&timeout=2000").body)["delay"].get<int>()) +
                "}\n");

  EXPECT_EQ(Json::parse(e.get("/connections").body)["connections"], Json::array());
  EXPECT_EQ(e.get("/providers/rules").body, "{\"providers\":[]}\n");
  const Json dns = e.get("/dns/query?name=localhost&type=A").json();
  // Names the resolver, a field that the mihomo role leaves out.
  EXPECT_EQ(dns["Server"], "internal");
  EXPECT_EQ(dns["Answer"][0]["data"], "127.0.0.1");

  // Logs carry sing-box's level names; warn is a valid query level.
  Ws logs;
  ASSERT_TRUE(logs.open(e.ctl, "/logs?level=warn&token=s3cr3t"));
  EXPECT_FALSE(logs.read(300));
  // The same configuration without its clash_mode rule. The mode list is derived from the rules,
  // so Global disappears from it.
  Engine quiet(Role::singbox,
               replace_all(kSingboxConfig, "\"rules\": [{\"clash_mode\": \"Global\", \"outbound\": \"proxy\"},\n",
                           "\"rules\": ["));
  ASSERT_TRUE(quiet.start());
  EXPECT_EQ(quiet.get("/configs").json()["mode-list"], Json::array({"Rule"}));
  EXPECT_EQ(quiet.call("PATCH", "/configs", R"({"mode":"global"})").status, 204);  // no Global rule: a no-op
  EXPECT_EQ(quiet.get("/configs").json()["mode"], "Rule");
}

TEST(StandinEngine, SingboxReloadBySighup) {
  Engine e(Role::singbox, kSingboxConfig);
  ASSERT_TRUE(e.start());
  // Moves the selector off its first member, so that its loss can be seen after the reload.
  ASSERT_EQ(e.call("PUT", "/proxies/proxy", R"({"name":"hk-01"})").status, 204);
  // A broken file is refused and the engine keeps running as it was.
  e.write_config("{\"bogus\": true}");
  e.signal(SIGHUP);
  // Waiting for the log line makes sure that the refused reload is over before the engine is asked
  // whether it still answers.
  EXPECT_TRUE(e.wait_log("reload service: decode config at "));
  EXPECT_EQ(e.get("/version").status, 200);
  // A good file restarts everything, the controller on its new address; selections are not kept
  // without a cache file.
  const std::uint16_t old_ctl = e.ctl;
  // Has to be set before write_config, which writes the current ports into the file. The old port
  // was kept aside to check that it has been closed.
  e.ctl = free_port();
  e.write_config(kSingboxConfig);
  e.signal(SIGHUP);
  // SIGHUP gives no reply, so the new address is polled until the restarted controller answers
  // there.
  ASSERT_TRUE(wait_until([&] { return e.version("s3cr3t").status == 200; }, 60s));
  EXPECT_EQ(request(old_ctl, "GET", "/version", {}, {}, 500).status, 0);
  EXPECT_NE(e.get("/proxies/proxy").body.find("\"now\":\"auto\""), std::string::npos);
}

// ---- fault switches ------------------------------------------------------------------------------------

TEST(StandinEngine, ControllerReadinessSwitches) {
  {
    // Switches can be passed in the environment, as here, or through the fault file, which can
    // also be changed while the process runs.
    Engine e(Role::mihomo, kMihomoConfig, {{"STANDIN_READY_DELAY_MS", "1500"}});
    // Uses launch, because start would wait for the very controller whose absence is checked next.
    e.launch();
    ASSERT_TRUE(e.wait_log("Initial configuration complete"));
    EXPECT_EQ(e.version("s3cr3t").status, 0);  // not listening yet
    // The port stays the engine's meanwhile: no other program can be given it.
    const int other = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(e.ctl);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // errno still belongs to the bind here; the close that follows could overwrite it.
    EXPECT_EQ(errno, EADDRINUSE);
    ::close(other);
    EXPECT_TRUE(wait_until([&] { return e.version("s3cr3t").status == 200; }, 60s));
  }
  for (const Role role : {Role::mihomo, Role::singbox}) {
    Engine e(role, role == Role::mihomo ? kMihomoConfig : kSingboxConfig);
    e.fault("never_ready=1");
    e.launch();
    // Each role has its own sign that the rest of it is up. Waiting for it shows that the
    // controller alone is missing, not that the process is still starting.
    ASSERT_TRUE(e.wait_log(role == Role::mihomo ? "Initial configuration complete" : "tcp server started"));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(e.alive());
    EXPECT_EQ(e.version("s3cr3t").status, 0);
  }
  {  // hang on a request: the matching path never answers, others do
    Engine e(Role::mihomo, kMihomoConfig, {{"STANDIN_HANG_REQUEST", "/proxies"}});
    ASSERT_TRUE(e.start());
    // The short limit turns the missing answer into status 0; the request after it shows that
    // other requests are still served.
    EXPECT_EQ(request(e.ctl, "GET", "/proxies", {{"Authorization", "Bearer s3cr3t"}}, {}, 500).status, 0);
    EXPECT_EQ(e.get("/configs").status, 200);
  }
}

// Runs the switches that act on the process as a whole, giving each a new engine so that no
// setting carries over.
TEST(StandinEngine, ProcessSwitches) {
  for (const Role role : {Role::mihomo, Role::singbox}) {
    SCOPED_TRACE(role == Role::mihomo ? "mihomo" : "sing-box");
    {  // refusal of the configuration at start, in -t/check and on reload
      Engine e(role, role == Role::mihomo ? kMihomoConfig : kSingboxConfig,
               {{"STANDIN_REFUSE_CONFIG", "proxy 0: missing type"}});
      e.launch();
      EXPECT_EQ(e.wait_exit(), 1);
      // Uses log() because the roles write to different streams, mihomo to stdout and sing-box to
      // stderr.
      EXPECT_NE(e.log().find(role == Role::mihomo ? "level=fatal msg=\"Parse config error: proxy 0: missing type\""
                                                  : "FATAL[0000] proxy 0: missing type"),
                std::string::npos)
          << e.log();
    }
    {  // crash after a delay
      Engine e(role, role == Role::mihomo ? kMihomoConfig : kSingboxConfig, {{"STANDIN_CRASH_AFTER_MS", "300"}});
      // The engine has to come up properly first, which separates this crash from a failed start.
      ASSERT_TRUE(e.start());
      // Status 2 together with a "panic: " line is how a Go program ends on a panic.
      EXPECT_EQ(e.wait_exit(5s), 2);
      EXPECT_NE(e.err().find("panic: "), std::string::npos);
    }
    {  // hang on start: nothing printed, nothing opened, still running
      Engine e(role, role == Role::mihomo ? kMihomoConfig : kSingboxConfig);
      e.fault("hang_on_start=1");
      e.launch();
      std::this_thread::sleep_for(400ms);
      EXPECT_TRUE(e.alive());
      // Checked while the process is alive: it is running but has printed nothing, not even its
      // first log line.
      EXPECT_EQ(e.out() + e.err(), "");
      EXPECT_EQ(e.version("s3cr3t").status, 0);
    }
    {  // SIGTERM ignored on request; plain SIGTERM stops
      Engine e(role, role == Role::mihomo ? kMihomoConfig : kSingboxConfig);
      e.fault("ignore_sigterm=1");
      ASSERT_TRUE(e.start());
      e.signal(SIGTERM);
      // -1 means still running after 500 ms, so the signal had no effect.
      EXPECT_EQ(e.wait_exit(500ms), -1);
      // Emptying the file clears the switch in the running process, so the next SIGTERM is obeyed.
      std::ofstream(e.dir() / "standin-faults", std::ios::trunc) << "";
      e.signal(SIGTERM);
      EXPECT_EQ(e.wait_exit(), 0);
    }
    {  // a slow shutdown: the listeners close at once, the process ends later
      Engine e(role, role == Role::mihomo ? kMihomoConfig : kSingboxConfig);
      e.fault("exit_delay_ms=3000");
      ASSERT_TRUE(e.start());
      e.signal(SIGTERM);
      // The controller goes silent well before the process ends. The check that it is still alive
      // must fall within the 3000 ms delay.
      EXPECT_TRUE(wait_until([&] { return e.version("s3cr3t").status == 0; }, 60s));
      EXPECT_TRUE(e.alive());
      EXPECT_EQ(e.wait_exit(60s), 0);
    }
  }
  // The refusal switch also fails a hot reload, leaving the old configuration.
  Engine e(Role::mihomo, kMihomoConfig);
  ASSERT_TRUE(e.start());
  e.fault("refuse_config=broken on purpose");
  const Reply r = e.call("PUT", "/configs?force=true", R"({"path":"","payload":""})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"message\":\"broken on purpose\"}\n");
  // The mihomo role also reloads on SIGHUP. With no request to answer, the refusal can be seen in
  // the log alone.
  e.signal(SIGHUP);
  EXPECT_TRUE(e.wait_log("level=error msg=\"Parse config error: broken on purpose\""));
  EXPECT_EQ(e.get("/proxies/Proxy%20A").status, 200);
}

TEST(StandinEngine, DelayAndTunSwitches) {
  Engine e(Role::mihomo, kMihomoConfig);
  ASSERT_TRUE(e.start());
  // The node's own figure, measured before a switch is set, so that the delayed one can be
  // compared with it exactly.
  const int base = e.get("/proxies/Proxy%20A/delay?url=https://x/&timeout=5000").json()["delay"];
  e.fault("delay_extra_ms=400");
  EXPECT_EQ(e.get("/proxies/Proxy%20A/delay?url=https://x/&timeout=5000").json()["delay"], base + 400);
  EXPECT_EQ(e.get("/proxies/Proxy%20A/delay?url=https://x/&timeout=300").status, 504);  // slower than the limit
  // Overwriting the file drops the switches that were in it, so the extra 400 ms no longer applies
  // and the hang is tested by itself.
  std::ofstream(e.dir() / "standin-faults", std::ios::trunc) << "delay_hang=Proxy A\n";
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(e.get("/proxies/Proxy%20A/delay?url=https://x/&timeout=400").status, 504);
  // The answer may not come before the limit of 400 ms; the lower bound leaves 50 ms for inexact
  // timing.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 350ms);
  // A group whose members all fail answers 504; a healthy member keeps it at 200.
  std::ofstream(e.dir() / "standin-faults", std::ios::trunc) << "delay_fail=*\n";
  EXPECT_EQ(e.get("/group/Auto/delay?url=https://x/&timeout=2000").status, 504);
  std::ofstream(e.dir() / "standin-faults", std::ios::trunc) << "delay_fail=Proxy A\n";
  // Auto has two members and one of them fails, so one result remains.
  EXPECT_EQ(e.get("/group/Auto/delay?url=https://x/&timeout=2000").json().size(), 1u);

  // TUN failing at start: mihomo logs and keeps running with TUN off; sing-box exits.
  Engine m(Role::mihomo, std::string(kMihomoConfig) + "tun:\n  enable: true\n", {{"STANDIN_TUN_FAIL", "1"}});
  ASSERT_TRUE(m.start());
  EXPECT_TRUE(
      m.wait_log("level=error msg=\"Start TUN listening error: configure tun interface: operation not permitted\""));
  EXPECT_EQ(m.get("/configs").json()["tun"]["enable"], false);
  // Puts a TUN inbound in front of the mixed one by extending the opening of the inbounds array;
  // the trailing comma joins it to the existing entry.
  const std::string with_tun =
      replace_all(kSingboxConfig, "\"inbounds\": [",
                  "\"inbounds\": [{\"type\": \"tun\", \"tag\": \"tun-in\", \"address\": [\"172.19.0.1/30\"]}, ");
  Engine s(Role::singbox, with_tun, {{"STANDIN_TUN_FAIL", "1"}});
  s.launch();
  EXPECT_EQ(s.wait_exit(), 1);
  EXPECT_NE(
      s.err().find(
          "FATAL[0000] start service: start inbound/tun[tun-in]: configure tun interface: operation not permitted"),
      std::string::npos)
      << s.err();
  Engine ok(Role::singbox, with_tun);
  ASSERT_TRUE(ok.start());
  // The field stays null even with a TUN inbound that has started, so it says nothing about TUN in
  // this role.
  EXPECT_EQ(ok.get("/configs").json()["tun"], nullptr);
}

}  // namespace

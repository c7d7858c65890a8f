#pragma once
// The running stand-in engine: its configuration, proxy state, connections, traffic, logs and the
// controller API logic shared by both roles. HTTP plumbing lives in controller.cpp, the proxy in
// mixed_proxy.cpp, the command line in cli.cpp.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "standins/engine/faults.h"
#include "standins/engine/model.h"
#include "standins/engine/net.h"
#include "standins/engine/util.h"

namespace velmoran::standin {

enum class Level { trace = 0, debug, info, warning, error, fatal, panic, silent };

struct LogRecord {
  Level level;
  std::string payload;
};

struct LogSubscriber {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<LogRecord> queue;
  bool closed = false;
};

struct Connection {
  std::string id;
  std::string network = "tcp";
  std::string type;  // HTTP, HTTPS, Socks5
  std::string source_ip;
  std::uint16_t source_port = 0;
  std::string host;
  std::string destination_ip;
  std::uint16_t destination_port = 0;
  std::uint16_t inbound_port = 0;
  std::chrono::system_clock::time_point start;
  std::vector<std::string> chains;
  std::string rule, rule_payload;
  std::atomic<std::uint64_t> upload{0}, download{0};

  // Shuts both sockets down; the relay threads then end and remove the record.
  void close();
  void set_fds(int client, int remote);

 private:
  std::mutex fd_mu_;
  int client_fd_ = -1, remote_fd_ = -1;
  bool closed_ = false;
};

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

struct StreamSpec {
  enum class Kind { traffic, memory, logs, connections } kind = Kind::traffic;
  bool websocket = false;
  long interval_ms = 1000;
  bool interval_valid = true;
  Level level = Level::info;
};

struct ApiRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string upgrade;
  std::string authorization;
  std::string body;
};

struct ApiResult {
  std::optional<Reply> reply;
  std::optional<StreamSpec> stream;
  bool hang = false;
};

// Where a TCP connection of the mixed port goes.
struct Route {
  bool reject = false;
  std::vector<std::string> chains;
  std::string rule, rule_payload;
  std::string log_line;
};

class Engine {
 public:
  Engine(Role role, std::filesystem::path home, std::string config_path);

  Role role() const { return role_; }
  const std::filesystem::path& home() const { return home_; }
  const std::string& config_path() const { return config_path_; }
  Faults& faults() { return faults_; }

  // ---- logging
  void log(Level level, const std::string& message);
  [[noreturn]] void fatal(const std::string& message);
  std::shared_ptr<LogSubscriber> subscribe_logs();
  void unsubscribe_logs(const std::shared_ptr<LogSubscriber>& sub);
  bool disable_color = false;

  // ---- configuration
  // Parses a configuration text for this role (with the refusal switch applied).
  [[nodiscard]] std::expected<Config, std::string> parse(const std::string& text, const std::string& path);
  // Installs a configuration at start or after a full restart.
  void install(Config cfg);
  Config config();
  // mihomo's PUT /configs: everything but the controller; ports only when forced.
  void hot_apply(Config cfg, bool force);
  // Starts the mixed listener, the TUN state and the controller of the current configuration.
  // Returns the first fatal error for sing-box (every start error is fatal there).
  std::optional<std::string> start_inbounds(bool first_start);
  std::optional<std::string> start_controller();
  // Keeps the controller's address of the current configuration from other programs until the
  // controller opens (none when there is no controller to open, or the address cannot be bound).
  [[nodiscard]] std::unique_ptr<AddressHold> hold_controller_address();
  void stop_all();  // sing-box restart: closes listeners and connections
  void start_ticker();
  // Switches the simulated TUN capture; a failure only logs (mihomo keeps running).
  void set_tun(bool enable, const Tun& settings);

  // ---- controller
  ApiResult serve(const ApiRequest& req);
  std::string traffic_frame();
  std::string memory_frame(bool first);
  std::string connections_frame();
  std::string log_frame(const LogRecord& r);
  bool reloading() const { return reloading_.load(); }
  // Whether the controller has answered a request with 200 yet (a supervisor's readiness probe).
  void mark_answered() { answered_.store(true); }
  bool answered() const { return answered_.load(); }

  // ---- proxy
  Route route(const std::string& host, std::uint16_t port, const std::string& source);
  std::shared_ptr<Connection> track(std::shared_ptr<Connection> c);
  void untrack(const std::shared_ptr<Connection>& c);
  void count(std::uint64_t up, std::uint64_t down);

 private:
  struct HistoryEntry {
    std::chrono::system_clock::time_point time;
    int delay = 0;
  };
  struct ExtraState {
    bool alive = true;
    std::deque<HistoryEntry> history;
  };
  struct NodeState {
    std::string id;
    bool alive = true;
    std::deque<HistoryEntry> history;
    std::map<std::string, ExtraState> extra;
    std::optional<std::chrono::steady_clock::time_point> last_test;
  };
  struct DelayOutcome {
    enum class Kind { ok, fail, timeout } kind = Kind::fail;
    int delay = 0;
  };

  // What the controller shows of one outbound: its configuration and a copy of its state, taken
  // under mu_, so that a reply of many outbounds is written after the lock is released.
  struct ProxyView {
    const Outbound* outbound = nullptr;  // in the table the reply holds on to
    NodeState state;                     // mihomo: the outbound's own; sing-box: its leaf's
    std::string now;
    std::string fixed;
  };

  // state helpers (mu_ held)
  std::string now_of(const Outbound& o) const;
  std::string leaf_of(const std::string& name) const;
  std::vector<std::string> chain_of(const std::string& name) const;
  int last_delay(const std::string& name) const;
  ProxyView proxy_view(const Outbound& o) const;
  Json proxy_json(const Outbound& o) const;
  // The JSON text of one outbound (no lock needed).
  void append_proxy(std::string& out, const ProxyView& v) const;
  void restore_selection();
  void store_selection();
  void reset_states();

  DelayOutcome run_delay(const std::string& leaf, const std::string& url, long timeout_ms);
  void record_delay(const std::string& name, const std::string& url, const DelayOutcome& out, bool expected_ok);
  int base_delay(const std::string& leaf) const;

  Reply reply_json(int status, const Json& body) const;
  Reply error(int status, const std::string& message) const;
  Reply no_content() const;

  Reply get_configs();
  Reply patch_configs(const std::string& body);
  Reply put_configs(const std::string& query, const std::string& body);
  Reply get_proxies();
  Reply get_proxy(const std::string& name, bool groups_only);
  Reply put_proxy(const std::string& name, const std::string& body);
  Reply delete_proxy(const std::string& name);
  Reply proxy_delay(const std::string& name, const std::string& query);
  Reply group_delay(const std::string& name, const std::string& query);
  Reply get_groups();
  Reply get_rules();
  Reply delete_connections(const std::string* id);
  // The switch `generated_connections`: that many synthetic connections (after the real ones),
  // as the text of the array's elements.
  std::string generated_connections_text();
  Reply dns_query(const std::string& query);
  Reply providers(bool rules);
  std::filesystem::path cache_path() const;
  void write_line(Level level, const std::string& message);

  Role role_;
  std::filesystem::path home_;
  std::string config_path_;
  Faults faults_;
  std::chrono::steady_clock::time_point started_;

  std::mutex log_mu_;
  std::vector<std::shared_ptr<LogSubscriber>> subscribers_;
  Level print_level_ = Level::info;
  bool log_disabled_ = false;
  std::string log_output_;
  bool log_timestamp_ = false;

  mutable std::mutex mu_;
  Config cfg_;
  // The outbounds of cfg_, shared with the replies being written from them: a configuration change
  // replaces the table rather than changing it under a reader.
  std::shared_ptr<const std::vector<Outbound>> outbounds_ = std::make_shared<const std::vector<Outbound>>();
  std::string mode_;
  std::map<std::string, NodeState> states_;
  std::map<std::string, std::string> selected_;
  std::map<std::string, std::string> fixed_;
  Tun tun_settings_;
  bool tun_running_ = false;
  std::string tun_device_;
  std::mutex listen_mu_;  // serialises opening and closing of the listeners
  std::unique_ptr<Listener> controller_;
  std::string controller_secret_;
  std::unique_ptr<Listener> mixed_;
  long mixed_port_running_ = -1;
  std::string mixed_address_running_;
  std::atomic<bool> reloading_{false};
  std::atomic<bool> answered_{false};

  std::mutex conn_mu_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::atomic<std::uint64_t> total_up_{0}, total_down_{0};
  std::atomic<std::uint64_t> rate_up_{0}, rate_down_{0};
  // mihomo: the memory figure of its connection snapshots, which only a /memory reader refreshes
  // (each frame it sends sets it): 0 until one streams /memory, stale once none does.
  std::atomic<std::uint64_t> memory_{0};
  std::atomic<bool> ticker_started_{false};
};

// The switch `generated_nodes`: `count` Shadowsocks nodes named like a subscription's ("🇭🇰 Hong Kong
// 00001", ...) and a Selector group "Generated" holding them all, also reachable from GLOBAL.
void add_generated_nodes(Config& cfg, long count);

// Provided by controller.cpp and mixed_proxy.cpp.
[[nodiscard]] std::expected<std::unique_ptr<Listener>, std::string> open_controller(Engine& engine,
                                                                                    const std::string& address);
[[nodiscard]] std::expected<std::unique_ptr<Listener>, std::string> open_mixed(Engine& engine,
                                                                               const std::string& address);

// The command line of both roles; returns the exit status.
int run_engine(int argc, char** argv);

}  // namespace velmoran::standin

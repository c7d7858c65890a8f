#pragma once
// The one place that talks to networksetup about proxy settings. Reads run the tool once per
// query; changes are never sent one by one: a batch of command lines runs as one /bin/sh script
// under one deadline. Failures are messages of the folder's table, rendered where they reach the user.
// Also owns the process-wide takeover revision counter.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/language/result.h"
#include "app/platform/process/process.h"
#include "core/sysproxy/journal.h"

namespace velmoran::app::sysproxy {

using core::sysproxy::ProxyEndpoint;
using core::sysproxy::ServiceSnapshot;
using core::sysproxy::SnapshotMap;

// How long one query and one script may run before the whole process group is killed: a query
// answers at once (2 s), a batch script of many settings gets 10 s.
struct NetworksetupDeadlines {
  std::chrono::milliseconds query{2000};
  std::chrono::milliseconds script{10000};
};
NetworksetupDeadlines networksetup_deadlines();
void set_networksetup_deadlines(NetworksetupDeadlines deadlines);

// Runs the tool with the words as its arguments: its standard output (UTF-8, ill-formed bytes
// replaced) or "run networksetup: {}" / "networksetup {words}: {detail}".
[[nodiscard]] Result<std::string> run_networksetup(const std::vector<std::string>& words);

// The enabled services in the tool's order (possibly none).
[[nodiscard]] Result<std::vector<std::string>> list_network_services();
// Web, secure web and SOCKS proxy and bypass list of one service (windows absent, bypass present).
[[nodiscard]] Result<ServiceSnapshot> read_service_snapshot(const std::string& service);
// Whether any of the three proxies reports itself enabled.
[[nodiscard]] Result<bool> any_proxy_enabled(const std::string& service);
// Whether the live settings match the saved ones (the bypass list only when one was saved).
[[nodiscard]] Result<bool> snapshot_matches_live(const std::string& service, const ServiceSnapshot& saved);
// The services with no device or only a tunnel device.
[[nodiscard]] Result<std::set<std::string>> excluded_services();

// The tool path and the words, each quoted for the shell, joined by blanks.
std::string networksetup_command_line(const std::vector<std::string>& words);
std::vector<std::string> set_proxy_commands(const std::string& service, std::uint16_t port,
                                            const std::vector<std::string>& user_bypass);
std::vector<std::string> proxy_off_commands(const std::string& service);
std::vector<std::string> restore_snapshot_commands(const std::string& service, const ServiceSnapshot& saved);

// The script lock, a file beside the recovery journal: every script holds it while it runs and hands
// it on to its processes, so that it stays held until the last of them has ended, also when this
// process was killed meanwhile. A later start waits for it before it reads or changes any service,
// so that a script left running by a killed instance cannot undo what the new one puts back. No
// path (the default): scripts take no lock.
void set_sysproxy_script_lock(std::optional<std::filesystem::path> path);
// Waits until no script of this or an earlier process runs, at most `limit`: false when one still
// runs then (a warning is logged), true otherwise (also when there is no lock to wait for).
bool wait_for_running_scripts(std::chrono::milliseconds limit);

// Runs the command lines as one script (also when there are none).
[[nodiscard]] Result<> run_sysproxy_script(const std::vector<std::string>& command_lines, bool keep_going);

// Switches the three proxies off on every listed service that has one on; one joined failure text.
[[nodiscard]] Result<> switch_off_service_proxies(const std::vector<std::string>& services);
// Puts every service that differs back to its snapshot and checks that it took.
[[nodiscard]] Result<> restore_and_verify_snapshot(const SnapshotMap& snapshot);

// "; rollback incomplete: {}" / "；回滚未完成：{}".
core::Message rollback_incomplete_text(const core::Message& failure);

// How a child ended, as the failure texts say it: "exit status: 1", "signal: 9 (SIGKILL)", with
// " (core dumped)" when the signal left a core dump.
std::string exit_status_text(const platform::ProcessOutcome& outcome);

// The takeover revision: bumped by every system-proxy, TUN and configuration change; wraps at 2^64.
void bump_takeover_revision();
std::uint64_t takeover_revision();
// The revision's lock, held by a reader that must see no change counted until it is done (the
// fault evidence writer holds it from its reading through its write); read it with the lock held.
std::unique_lock<std::mutex> hold_takeover_revision();
std::uint64_t takeover_revision_held(const std::unique_lock<std::mutex>& held);

}  // namespace velmoran::app::sysproxy

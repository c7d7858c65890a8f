#include "app/tray/builder.h"

#include <fmt/format.h>

#include "app/tray/node_section.h"

namespace velmoran::app::tray {

namespace {

Entry action(std::string id, std::string title, bool enabled = true, std::optional<bool> checked = std::nullopt) {
  return Entry{Action{std::move(id), std::move(title), enabled, checked}};
}

}  // namespace

std::vector<Entry> build_tray_menu(const MenuInputs& in) {
  auto t = [&in](std::string_view zh, std::string_view en) { return localized_text(in.lang, zh, en); };
  const bool proxy_on = in.sysproxy_port.has_value();
  const std::string port = proxy_on ? std::to_string(*in.sysproxy_port) : "";
  const std::string mode_label = in.mode == "direct"   ? t("直连", "Direct")
                                 : in.mode == "global" ? t("全局", "Global")
                                                       : t("规则", "Rule");
  std::string takeover;
  if (in.tun_enable && proxy_on)
    takeover = t("系统代理 + TUN", "System proxy + TUN");
  else if (in.tun_enable)
    takeover = "TUN";
  else if (proxy_on)
    takeover = fmt::format("{} :{}", t("系统代理", "System proxy"), port);
  else
    takeover = t("未接管", "Not taking over");

  std::vector<Entry> out;
  out.push_back(action("toggle-proxy", proxy_on ? fmt::format("{} :{}", t("系统代理：已开启", "System Proxy: On"), port)
                                                : t("系统代理：已关闭", "System Proxy: Off")));
  out.push_back(action("tray-status", fmt::format("{} · {}", mode_label, takeover), false));
  out.push_back(Entry{Separator{}});
  std::string tun = !in.tun_enable      ? t("TUN 模式：已关闭", "TUN mode: Off")
                    : in.engine_running ? t("TUN 模式：运行中", "TUN mode: Running")
                                        : t("TUN 已开启 · 内核未运行", "TUN enabled · core stopped");
  out.push_back(action("toggle-tun", std::move(tun)));
  out.push_back(Entry{Separator{}});

  Submenu modes{fmt::format("{}：{}", t("模式", "Mode"), mode_label), {}};
  modes.entries.push_back(action("mode-direct", t("直连", "Direct"), true, in.mode == "direct"));
  modes.entries.push_back(action("mode-rule", t("规则", "Rule"), true, in.mode == "rule"));
  modes.entries.push_back(action("mode-global", t("全局", "Global"), true, in.mode == "global"));
  out.push_back(Entry{std::move(modes)});

  if (!in.nodes.rows.empty()) {
    Submenu nodes{node_label_display(in.nodes.title), {}};
    nodes.entries.push_back(action(
        "tray-delay-test", in.nodes.testing ? t("取消测速", "Cancel latency test") : t("延迟测速", "Test latency")));
    nodes.entries.push_back(Entry{Separator{}});
    for (const auto& row : in.nodes.rows)
      nodes.entries.push_back(action("node-" + row.name, row.label, true, row.selected));
    out.push_back(Entry{std::move(nodes)});
  }

  Submenu profiles{t("配置", "Profiles"), {}};
  for (const auto& p : in.profiles)
    profiles.entries.push_back(
        action("profile-" + p.id, p.name, true, in.active_profile && *in.active_profile == p.id));
  out.push_back(Entry{std::move(profiles)});
  out.push_back(Entry{Separator{}});

  if (in.update_version)
    out.push_back(action(
        "tray-update",
        fmt::format("{} v{}", t("发现新版本 · 点击前往更新", "New version · click to update"), *in.update_version)));
  out.push_back(action("tray-copy-terminal", t("复制终端代理命令", "Copy terminal proxy command")));
  out.push_back(action("open", t("打开主窗口", "Open Window")));
  out.push_back(Entry{Separator{}});
  out.push_back(action("quit", t("退出（还原系统代理）", "Quit (restore proxy)")));
  out.push_back(action("quit-light", t("轻量退出（保留内核与代理）", "Lightweight quit (keep core & proxy)")));
  return out;
}

}  // namespace velmoran::app::tray

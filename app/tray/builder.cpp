/*
 * Turns one MenuInputs into the ordered entries of the status menu, keeping no state between
 * builds. The mode, port and takeover texts are worked out first, then entries are appended from
 * top to bottom, so push order is menu order. Submenus are filled before they are moved into the
 * result. The node section and the update row appear only when the inputs carry them.
 */
#include "app/tray/builder.h"

#include <fmt/format.h>

#include "app/tray/node_section.h"
#include "app/tray/texts.h"

namespace velmoran::app::tray {

namespace {

// An empty checked differs from false: plain commands leave it out, while the mode, node and
// profile rows pass a bool either way.
Entry action(std::string id, std::string title, bool enabled = true, std::optional<bool> checked = std::nullopt) {
  return Entry{Action{std::move(id), std::move(title), enabled, checked}};
}

}  // namespace

std::vector<Entry> build_tray_menu(const MenuInputs& in) {
  auto t = [&in](const core::TextPair& text) { return localized_text(in.lang, text); };
  const bool proxy_on = in.sysproxy_port.has_value();
  const std::string port = proxy_on ? std::to_string(*in.sysproxy_port) : "";
  // Any mode but "direct" and "global" is labelled as rule, yet the submenu below compares
  // exactly: an unknown mode reads as rule with no row checked.
  const std::string mode_label = in.mode == "direct"   ? t(texts::mode_direct)
                                 : in.mode == "global" ? t(texts::mode_global)
                                                       : t(texts::mode_rule);
  std::string takeover;
  // With the proxy on port 7890, the proxy alone gives its text plus " :7890"; together with TUN
  // the port is left out here.
  if (in.tun_enable && proxy_on)
    takeover = t(texts::takeover_both);
  else if (in.tun_enable)
    takeover = "TUN";
  else if (proxy_on)
    takeover = fmt::format("{} :{}", t(texts::takeover_proxy), port);
  else
    takeover = t(texts::takeover_none);

  std::vector<Entry> out;
  out.push_back(
      action("toggle-proxy", proxy_on ? fmt::format("{} :{}", t(texts::proxy_on), port) : t(texts::proxy_off)));
  out.push_back(action("tray-status", fmt::format("{} · {}", mode_label, takeover), false));
  out.push_back(Entry{Separator{}});
  // tun_enable is tested first because engine_running is read only when TUN is enabled.
  std::string tun = !in.tun_enable      ? t(texts::tun_off)
                    : in.engine_running ? t(texts::tun_running)
                                        : t(texts::tun_core_stopped);
  out.push_back(action("toggle-tun", std::move(tun)));
  out.push_back(Entry{Separator{}});

  Submenu modes{fmt::format("{}：{}", t(texts::modes), mode_label), {}};
  modes.entries.push_back(action("mode-direct", t(texts::mode_direct), true, in.mode == "direct"));
  modes.entries.push_back(action("mode-rule", t(texts::mode_rule), true, in.mode == "rule"));
  modes.entries.push_back(action("mode-global", t(texts::mode_global), true, in.mode == "global"));
  out.push_back(Entry{std::move(modes)});

  // Without rows the latency test goes too, as it lives in this submenu.
  if (!in.nodes.rows.empty()) {
    Submenu nodes{node_label_display(in.nodes.title), {}};
    nodes.entries.push_back(
        action("tray-delay-test", in.nodes.testing ? t(texts::cancel_latency_test) : t(texts::test_latency)));
    nodes.entries.push_back(Entry{Separator{}});
    // The id comes from the node's name, not its label: node n1 is "node-n1" whatever text its row
    // shows.
    for (const auto& row : in.nodes.rows)
      nodes.entries.push_back(action("node-" + row.name, row.label, true, row.selected));
    out.push_back(Entry{std::move(nodes)});
  }

  // Unlike the nodes, this submenu is added even when empty; with no active profile every row is
  // unchecked.
  Submenu profiles{t(texts::profiles), {}};
  for (const auto& p : in.profiles)
    profiles.entries.push_back(
        action("profile-" + p.id, p.name, true, in.active_profile && *in.active_profile == p.id));
  out.push_back(Entry{std::move(profiles)});
  out.push_back(Entry{Separator{}});

  if (in.update_version)
    out.push_back(action("tray-update", fmt::format("{} v{}", t(texts::update_available), *in.update_version)));
  out.push_back(action("tray-copy-terminal", t(texts::copy_terminal_proxy)));
  out.push_back(action("open", t(texts::open_window)));
  out.push_back(Entry{Separator{}});
  out.push_back(action("quit", t(texts::quit)));
  out.push_back(action("quit-light", t(texts::quit_light)));
  return out;
}

}  // namespace velmoran::app::tray

#pragma once
// The status menu's messages and their one-line JSON form. The same values are applied in the
// application process or carried to the status-item helper process: commands (a whole menu, the
// node rows, the speed title) go to whichever process owns the status item, events (a chosen item,
// a request for fresh nodes or a whole new menu) come back.
//
// Framing: one compact JSON value per line, ended by a single line feed. A reader strips the line
// feed and one carriage return before it. Keys are written in declaration order, every key of a
// record always (an empty optional as null). Readers are strict: exact types, no duplicate keys,
// required keys present, unknown keys skipped, exactly one value per line; a refused line is
// dropped by the caller.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/engine/link/delay_tester.h"

namespace velmoran::app::tray {

// The measurement a node row carries: the delay tester's own.
using DelaySample = link::DelaySample;

struct TrayNodeRow {
  std::string name;
  std::string label;
  std::optional<std::string> current_node;
  std::string current_label;
  std::string badge;
  std::optional<std::uint64_t> ms;
  bool selected = false;
  bool pending = false;
  std::optional<DelaySample> sample;
  std::optional<std::string> failure;
  bool operator==(const TrayNodeRow&) const = default;
};

struct TrayMenuData {
  std::string title;
  std::vector<TrayNodeRow> rows;
  bool testing = false;
  bool operator==(const TrayMenuData&) const = default;
};

struct Entry;
struct Separator {
  bool operator==(const Separator&) const = default;
};
struct Submenu {
  std::string title;
  std::vector<Entry> entries;
  bool operator==(const Submenu&) const;
};
struct Action {
  std::string id;
  std::string title;
  bool enabled = true;
  std::optional<bool> checked;  // none: the item has no check state at all
  bool operator==(const Action&) const = default;
};
struct Entry {
  std::variant<Separator, Submenu, Action> value;
  bool operator==(const Entry&) const = default;
};
inline bool Submenu::operator==(const Submenu& o) const { return title == o.title && entries == o.entries; }

struct MenuCommand {
  std::vector<Entry> entries;
  TrayMenuData nodes;
  bool operator==(const MenuCommand&) const = default;
};
struct NodesCommand {
  TrayMenuData nodes;
  bool operator==(const NodesCommand&) const = default;
};
// Rows of the node section that changed since the last node rows the status item was given,
// each at its index among `count` rows; every other row stays as it was. The title and the testing
// flag come whole. A large group's test changes a few badges at a time: only they travel.
struct NodeChangesCommand {
  std::string title;
  bool testing = false;
  std::uint64_t count = 0;
  std::vector<std::uint64_t> at;
  std::vector<TrayNodeRow> rows;  // the row at each index of `at`
  bool operator==(const NodeChangesCommand&) const = default;
};
struct SpeedCommand {
  std::string text;
  bool operator==(const SpeedCommand&) const = default;
};
using Command = std::variant<MenuCommand, NodesCommand, NodeChangesCommand, SpeedCommand>;

struct ActionEvent {
  std::string id;
  bool operator==(const ActionEvent&) const = default;
};
struct RefreshNodes {
  bool operator==(const RefreshNodes&) const = default;
};
struct RefreshMenu {
  bool operator==(const RefreshMenu&) const = default;
};
using TrayEvent = std::variant<ActionEvent, RefreshNodes, RefreshMenu>;

// The line of a value, without its line feed.
std::string encode_command(const Command& command);
std::string encode_event(const TrayEvent& event);
// One line (its line feed already removed; a carriage return before it is stripped here); none
// when the line is refused.
std::optional<Command> decode_command(std::string_view line);
std::optional<TrayEvent> decode_event(std::string_view line);

}  // namespace velmoran::app::tray

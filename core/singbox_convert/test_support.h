#pragma once
// Helpers of the conversion tests: a stand-in for the application's DNS validation, which
// answers from a table, and shortcuts that run the whole conversion on a profile text.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/result.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/singbox_convert/convert.h"
#include "core/yaml/json.h"
#include "core/yaml/yaml.h"

namespace velmoran::core::singbox::testing {

// Upstreams are looked up by their exact text; a text not in the table is refused with
// "bad upstream <text>". A settings refusal can be set.
class TableDnsChecks : public DnsChecks {
 public:
  std::map<std::string, DnsUpstream, std::less<>> upstreams;
  std::optional<std::string> settings_refusal;

  std::optional<Message> validate_settings(const DnsSettings&) const override {
    if (!settings_refusal) return std::nullopt;
    return Message::verbatim(*settings_refusal);
  }
  [[nodiscard]] Result<DnsUpstream> validate_upstream(std::string_view text) const override {
    auto it = upstreams.find(text);
    if (it == upstreams.end()) return std::unexpected(Message::verbatim("bad upstream " + std::string(text)));
    return it->second;
  }
};

[[nodiscard]] inline std::expected<std::string, ConvertError> convert(std::string_view yaml,
                                                                      const DnsSettings& dns = {},
                                                                      const DnsChecks& checks = TableDnsChecks{},
                                                                      std::uint16_t port = 7890,
                                                                      bool allow_lan = false) {
  return convert_clash_to_singbox(yaml, port, allow_lan, dns, checks);
}

// What the user is shown for the error in the language.
inline std::string shown(const ConvertError& e, Language language = Language::English) {
  return e.message().in(language);
}

inline std::string compact(const nlohmann::json& v) {
  json::Writer w(json::Layout::Compact);
  json::write_any(w, v);
  return w.take();
}

inline std::string compact(const yaml::Value& v) {
  auto tree = yaml::to_json(v);
  if (!tree) {
    ADD_FAILURE() << "no JSON form: " << tree.error().text();
    return {};
  }
  return compact(*tree);
}

// The items of a JSON array text, as values of the output document.
inline std::vector<yaml::Value> items_of(std::string_view json_array) {
  auto v = yaml::read(json_array);
  if (!v || !v->is_sequence()) {
    ADD_FAILURE() << "not a JSON array: " << json_array;
    return {};
  }
  return std::move(v->items());
}

// The converted document of a profile that must convert.
inline nlohmann::json document(std::string_view yaml, const DnsSettings& dns = {},
                               const DnsChecks& checks = TableDnsChecks{}) {
  auto r = convert(yaml, dns, checks);
  if (!r) {
    ADD_FAILURE() << "refused: " << shown(r.error()) << "\nprofile: " << yaml;
    return nlohmann::json::object();
  }
  return nlohmann::json::parse(*r);
}

// The display text of a profile that must be refused.
inline std::string refusal(std::string_view yaml, Language language = Language::English) {
  auto r = convert(yaml);
  if (r) {
    ADD_FAILURE() << "converted: " << yaml;
    return {};
  }
  return shown(r.error(), language);
}

}  // namespace velmoran::core::singbox::testing

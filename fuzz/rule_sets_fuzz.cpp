// test-label: rules
// Rule-set contents. Input: one option byte (bits 0-1: behavior, bit 2: messages in English), then the text.
// Every entry a rule set keeps converts to its sing-box rule, as the reader promises. Its callers
// hand it UTF-8 only (a download is refused otherwise, the rest arrives as JSON text), so other
// input is passed over here.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/rule_sets/rule_set_content.h"
#include "core/text/utf8.h"
#include "fuzz/fuzz_check.h"

using velmoran::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmoran::core;
  const auto in = velmoran::fuzz::take_flags(velmoran::fuzz::as_text(data, size));
  if (!text::is_valid_utf8(in.text)) return 0;
  const RuleSetBehavior behaviors[] = {RuleSetBehavior::Domain, RuleSetBehavior::Ipcidr, RuleSetBehavior::Classical,
                                       RuleSetBehavior::Classical};
  const RuleSetBehavior behavior = behaviors[in.flags & 3];
  const Language language = in.bit(2) ? Language::English : Language::Chinese;
  auto entries = rules::parse_rule_set_content(in.text, behavior);
  if (!entries) {
    (void)entries.error().in(language);
    return 0;
  }
  for (const std::string& entry : *entries) {
    auto rule = rules::convert_classical_rule(behavior, entry);
    check(rule.has_value(), "a kept entry converts to its sing-box rule",
          entry + "\n--\n" + (rule ? "" : rule.error().in(language)));
    (void)rules::headless_rule_json(*rule).dump();
  }
  return 0;
}

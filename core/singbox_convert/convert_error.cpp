#include <fmt/format.h>

#include "core/singbox_convert/convert.h"

namespace velmoran::core::singbox {

ConvertError ConvertError::unsupported_proxy_type(std::string text) {
  return {Kind::UnsupportedProxyType, std::move(text), {}};
}
ConvertError ConvertError::invalid(std::string message) { return {Kind::Invalid, std::move(message), {}}; }
ConvertError ConvertError::no_equivalent(std::string message) { return {Kind::NoEquivalent, std::move(message), {}}; }
ConvertError ConvertError::unsupported_rule_type(std::string text) {
  return {Kind::UnsupportedRuleType, std::move(text), {}};
}
ConvertError ConvertError::missing_proxies() { return {Kind::MissingProxies, {}, {}}; }
ConvertError ConvertError::parse(std::string message) { return {Kind::Parse, std::move(message), {}}; }
ConvertError ConvertError::drops_semantics(std::string sections, std::string advice) {
  return {Kind::DropsSemantics, std::move(sections), std::move(advice)};
}

std::string display_text(const ConvertError& e, bool english) {
  switch (e.kind) {
    case ConvertError::Kind::UnsupportedProxyType:
      return english ? fmt::format("Unsupported proxy type: {}", e.text) : fmt::format("不支持的代理类型：{}", e.text);
    case ConvertError::Kind::Invalid:
    case ConvertError::Kind::NoEquivalent: return e.text;
    case ConvertError::Kind::UnsupportedRuleType:
      return english ? fmt::format("Unsupported rule type: {}", e.text) : fmt::format("不支持的规则类型：{}", e.text);
    case ConvertError::Kind::MissingProxies:
      return english ? "Configuration is missing `proxies`" : "配置缺少 proxies 段";
    case ConvertError::Kind::Parse:
      return english ? fmt::format("Parse failed: {}", e.text) : fmt::format("解析失败：{}", e.text);
    case ConvertError::Kind::DropsSemantics:
      return english ? fmt::format("Switching to sing-box would drop resolution semantics for: {}. {}", e.text, e.advice)
                     : fmt::format("切换到 sing-box 会丢失以下配置的解析语义：{}。{}", e.text, e.advice);
  }
  return e.text;
}

}  // namespace velmoran::core::singbox

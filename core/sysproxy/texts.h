#pragma once
// The texts of the system-proxy records, each once in Chinese and English.
#include "core/base/message.h"

namespace velmoran::core::sysproxy::texts {

inline constexpr Text<2> bypass_too_long{"绕过规则长度不能超过 {} 个字符：{}",
                                         "Proxy bypass rule cannot exceed {} characters: {}"};
inline constexpr Text<1> bypass_invalid{"无效的系统代理绕过规则：{}", "Invalid system proxy bypass rule: {}"};
inline constexpr Text<1> bypass_too_many{"绕过规则最多支持 {} 条", "At most {} proxy bypass rules are supported"};
// A value of a recovery journal that would change what a networksetup command does.
inline constexpr Text<1> unsafe_service_name{"恢复日志中的网络服务名不安全，已拒绝：{}",
                                             "Recovery journal names an unsafe network service, refused: {}"};
inline constexpr Text<1> unsafe_proxy_host{"恢复日志中的代理服务器不安全，已拒绝：{}",
                                           "Recovery journal holds an unsafe proxy server, refused: {}"};
inline constexpr Text<0> zero_proxy_port{"恢复日志中的代理端口为 0，已拒绝",
                                         "Recovery journal holds a proxy on port 0, refused"};

}  // namespace velmoran::core::sysproxy::texts

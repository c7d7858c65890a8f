#pragma once
// The user's extra bypass entries of the system proxy, and the check of what a recovery journal
// would hand to networksetup: a journal is a file on disk, and its texts become words of a shell
// script, so a value that networksetup would read as an option or as its "Empty" word, or that
// holds control characters, is refused before any command is built.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/message.h"
#include "core/base/result.h"
#include "core/sysproxy/journal.h"

namespace velmoran::core::sysproxy {

inline constexpr std::size_t kMaxBypassEntryBytes = 253;
inline constexpr std::size_t kMaxBypassEntries = 128;

// The user's list, trimmed, without empty texts and without later copies that differ only in
// ASCII letter case; "<local>" in any case becomes "<local>". Refused: an entry longer than 253
// bytes, one that begins with "-", the word "empty" in any case, any character other than ASCII
// letters, digits and * - . / : [ ] _, and more than 128 entries. The first refusal ends the check.
[[nodiscard]] Result<std::vector<std::string>> validate_proxy_bypass_list(const std::vector<std::string>& texts);

// The same rules for one entry as it stands (no trimming): none when it is acceptable.
std::optional<Message> bypass_entry_refusal(std::string_view entry);

// Why a saved service must not be put back by a networksetup script: a service name, a proxy host
// or a bypass line that begins with "-" or holds a control character (NUL included), a present
// endpoint on port 0, or a bypass line that is the tool's word "Empty" (which would clear the list
// instead of naming a domain). The user's own bypass lines are kept as they are otherwise: every
// word is quoted into the script, so a non-ASCII domain is safe to put back. None when it is safe.
std::optional<Message> snapshot_refusal(std::string_view service, const ServiceSnapshot& saved);

}  // namespace velmoran::core::sysproxy

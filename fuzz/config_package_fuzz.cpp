// test-label: backup
// Configuration packages (imported files). Input: the package text, optionally NUL and a
// configuration text for the rule-target check. A package that decodes is validated, and its
// written form parses back as the same package.
#include <cstdint>
#include <string>

#include "core/config_package/package.h"
#include "core/config_package/validation.h"
#include "fuzz/fuzz_check.h"

using velmoran::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmoran::core::package;
  const auto parts = velmoran::fuzz::split_parts(velmoran::fuzz::as_text(data, size), 2);
  auto pkg = decode_package(parts[0]);
  if (!pkg) {
    (void)package_error_text(pkg.error());
    return 0;
  }
  (void)validate_package_payload(pkg->payload, [](std::string_view url) { return url.starts_with("https://"); });
  if (parts.size() == 2) (void)check_rule_targets(pkg->payload, parts[1]);
  auto text = write_package_text(*pkg);
  if (!text) {
    // A package read from a file of at most the size limit is written within it again, and a text
    // that was read is UTF-8.
    check(false, "a decoded package can be written", package_error_text(text.error()));
  }
  auto back = parse_package_text(*text);
  check(back.has_value(), "the written package parses", *text);
  check(*back == *pkg, "the written package parses as the same package", *text);
  return 0;
}

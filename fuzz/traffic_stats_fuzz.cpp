// test-label: monitor
// The traffic statistics file. A file that reads is written, and the text reads back to the same
// bytes; the file assembled from its parts is the same text.
#include <cstdint>
#include <string>

#include "core/traffic_stats/stats_file.h"
#include "fuzz/fuzz_check.h"

using velmoran::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmoran::core::traffic_stats;
  auto doc = parse_stats_file(velmoran::fuzz::as_text(data, size));
  if (!doc) return 0;
  const std::string text = serialize_stats_file(*doc);
  auto back = parse_stats_file(text);
  check(back.has_value(), "the written statistics read back", text);
  check(serialize_stats_file(*back) == text, "the written statistics read back as the same data", text);
  check(assemble_stats_file(render_stats_parts(*doc)) == text, "the file assembled from its parts is the same", text);
  return 0;
}

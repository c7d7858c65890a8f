// test-label: yaml
// The YAML reader, the writer and the JSON conversions. What is written reads back as the same
// document and is written again the same way; the JSON tree of a document comes back whole from
// the YAML text made of it, and the document written as JSON gives the bytes of its JSON tree. The
// block form reader reads what it takes as the events reading does, and takes nothing that
// reading refuses.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json/value.h"
#include "core/json/yaml_value.h"
#include "core/text/utf8.h"
#include "core/yaml/json.h"
#include "core/yaml/read_paths.h"
#include "core/yaml/yaml.h"
#include "fuzz/fuzz_check.h"

using namespace velmoran::core::yaml;
using velmoran::fuzz::check;

namespace {

void check_written_form(const Value& v) {
  auto written = write(v);
  if (!written) {
    // Only a collection key too long for one line of flow content is refused.
    check(written.error().message.starts_with("cannot write a collection key longer than"),
          "a document that was read can be written", written.error().text());
    return;
  }
  auto back = read(*written);
  check(back.has_value(), "written YAML reads back", *written + "\n--\n" + (back ? "" : back.error().text()));
  check(*back == v, "written YAML reads back as the same document", *written);
  auto again = write(*back);
  check(again.has_value() && *again == *written, "writing what was read back gives the same text", *written);
}

void check_json_forms(const Value& v, TagMode mode) {
  auto sorted = to_json(v, mode);
  auto ordered = to_ordered_json(v, mode);
  check(sorted.has_value() == ordered.has_value(), "both JSON conversions agree on refusing");
  if (!sorted) return;
  check(sorted->size() == ordered->size(), "both JSON conversions keep the same members", sorted->dump());
  if (mode == TagMode::wrap) {
    // The tree written as JSON straight from it gives the bytes of its JSON value written.
    namespace json = velmoran::core::json;
    json::Writer direct(json::Layout::Compact);
    json::write_value(direct, v);
    json::Writer through(json::Layout::Compact);
    json::write_any(through, *sorted);
    check(direct.str() == through.str(), "a tree is written as JSON as its JSON value is", through.str());
  }
  auto text = write_json_tree(*sorted);
  if (!text) {
    // Wrapped tags deepen the tree; the way back refuses past its nesting limit.
    check(text.error().message.starts_with("nesting deeper than"), "a JSON tree can be written as YAML",
          text.error().text());
    return;
  }
  auto back = read_json_tree(*text, mode);
  check(back.has_value(), "the YAML text of a JSON tree reads back", *text);
  check(*back == *sorted, "the JSON tree comes back from its YAML text", sorted->dump() + "\n--\n" + *text);
}

// The text as read() hands it on (valid UTF-8 without NUL) read both ways.
void check_block_form(std::string_view text) {
  const ReadLimits limits;
  auto block = detail::read_block_form(text, limits);
  if (!block) return;
  auto events = detail::read_through_events(text, limits);
  check(events.has_value(), "the events reading takes what the block form takes",
        std::string(text) + "\n--\n" + (events ? "" : events.error().text()));
  check(*block == *events, "the block form reads a text as the events reading does", text);
  auto a = write(*block);
  auto b = write(*events);
  check(a.has_value() == b.has_value() && (!a || *a == *b), "both readings are written alike", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velmoran::fuzz::as_text(data, size);
  if (velmoran::core::text::is_valid_utf8(text) && text.find('\0') == std::string_view::npos) check_block_form(text);
  auto v = read(text);
  if (!v) return 0;
  check_written_form(*v);
  check_json_forms(*v, TagMode::wrap);
  check_json_forms(*v, TagMode::look_through);
  return 0;
}

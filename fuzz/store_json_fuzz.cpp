// test-label: store
// The store document reader (store.json, snapshots). A document that reads is written, and the
// text reads back as the same document and is written again byte for byte.
#include <cstdint>
#include <string>

#include "core/store/store_schema.h"
#include "fuzz/fuzz_check.h"

using velmoran::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmoran::core;
  auto doc = parse_store_json(velmoran::fuzz::as_text(data, size));
  if (!doc) {
    (void)doc.error().message().in(Language::English);
    return 0;
  }
  auto text = serialize_store_pretty(*doc);
  check(text.has_value(), "a document that was read can be written",
        text ? "" : text.error().message().in(Language::English));
  auto back = parse_store_json(*text);
  check(back.has_value(), "the written store reads back",
        *text + "\n--\n" + (back ? "" : back.error().message().in(Language::English)));
  check(*back == *doc, "the written store reads back as the same document", *text);
  auto again = serialize_store_pretty(*back);
  check(again.has_value() && *again == *text, "the written store is written again byte for byte", *text);
  auto compact = serialize_store_document(*doc);
  check(compact.has_value(), "the document text for the application layer is written");
  auto from_compact = parse_store_json(*compact);
  check(from_compact.has_value() && *from_compact == *doc, "the document text reads back as the same document",
        *compact);
  return 0;
}

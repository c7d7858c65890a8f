#pragma once
// The references of the YAML benchmarks: the parser library alone, loading its own document of a
// text and emitting it again as block YAML, with nothing of ours in between; and its bare events.
#include <yaml.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace velmoran::bench {

// The text emitted from the library's document of `text` into `out`; false when the library
// refused the text or could not emit it.
inline bool library_roundtrip(std::string_view text, std::string& out) {
  out.clear();
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) return false;
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  yaml_document_t document;
  const bool loaded = yaml_parser_load(&parser, &document) != 0;
  yaml_parser_delete(&parser);
  if (!loaded) return false;

  yaml_emitter_t emitter;
  if (yaml_emitter_initialize(&emitter) == 0) {
    yaml_document_delete(&document);
    return false;
  }
  yaml_emitter_set_unicode(&emitter, 1);
  yaml_emitter_set_width(&emitter, -1);
  yaml_emitter_set_output(
      &emitter,
      [](void* data, unsigned char* buffer, size_t size) {
        static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
        return 1;
      },
      &out);
  // The dump takes the document and deletes it, also when it fails.
  const bool emitted = yaml_emitter_open(&emitter) != 0 && yaml_emitter_dump(&emitter, &document) != 0 &&
                       yaml_emitter_close(&emitter) != 0 && yaml_emitter_flush(&emitter) != 0;
  yaml_emitter_delete(&emitter);
  return emitted;
}

// The number of events the library's parser makes of `text`, each made and dropped: what any reader
// built on them pays before it does anything; 0 when the library refused the text.
inline std::size_t library_events(std::string_view text) {
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) return 0;
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::size_t events = 0;
  for (;;) {
    yaml_event_t event;
    if (yaml_parser_parse(&parser, &event) == 0) {
      events = 0;
      break;
    }
    const bool end = event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
    ++events;
    if (end) break;
  }
  yaml_parser_delete(&parser);
  return events;
}

}  // namespace velmoran::bench

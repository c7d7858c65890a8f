// test-label: sysproxy
// The two system-proxy recovery journals. Each journal that reads is written, and the text reads
// back as the same record.
#include <cstdint>
#include <string>

#include "core/sysproxy/journal.h"
#include "fuzz/fuzz_check.h"

using velmoran::fuzz::check;

// Every reader gets the same bytes, with no early return, so input that one refuses still reaches
// the rest. A refusal is a normal outcome; only a broken round trip fails.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmoran::core::sysproxy;
  const std::string_view bytes = velmoran::fuzz::as_text(data, size);
  if (auto journal = read_sysproxy_journal(bytes)) {
    auto text = serialize_sysproxy_journal(*journal);
    check(text.has_value(), "a journal that was read can be written", text ? "" : text.error());
    // Dereferencing text here relies on the check above not returning when it fails.
    auto back = read_sysproxy_journal(*text);
    // Records are compared, not bytes, so the input may be laid out differently from the written
    // text.
    check(back.has_value() && *back == *journal, "the written journal reads back as the same record", *text);
  }
  // Not an else branch: bytes accepted as the first journal are tried here too.
  if (auto suspended = read_tun_proxy_journal(bytes)) {
    auto text = write_tun_proxy_journal(*suspended);
    check(text.has_value(), "a TUN journal that was read can be written", text ? "" : text.error());
    auto back = read_tun_proxy_journal(*text);
    check(back.has_value() && *back == *suspended, "the written TUN journal reads back as the same record", *text);
  }
  (void)read_recovery_journal(bytes);
  (void)journal_port(bytes);
  (void)read_service_snapshot_json(bytes);
  return 0;
}

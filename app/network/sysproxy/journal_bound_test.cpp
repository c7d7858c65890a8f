// test-label: sysproxy
// Every reader of the two recovery journals goes through the one bound: a file one byte past it
// is refused as unreadable and kept as it is, a file of exactly the bound is read. The files are
// valid journals padded with trailing blanks, so only the bound can tell them apart.
#include <functional>

#include "app/network/sysproxy/enable.h"
#include "app/network/sysproxy/exit_restore.h"
#include "app/network/sysproxy/restore.h"
#include "app/network/sysproxy/suspension.h"
#include "app/network/sysproxy/test_support.h"
#include "app/network/sysproxy/tun_journal.h"

namespace velmoran::app::sysproxy {
namespace {

using namespace testing;
namespace cs = core::sysproxy;

std::string padded(std::string text, std::uint64_t size) {
  text.resize(size, ' ');
  return text;
}

class JournalBound : public StandinTest {
 protected:
  void fresh() {
    fs::remove(journal());
    fs::remove(tun_journal());
    controller_ = std::make_unique<SysproxyController>(journal());
    services(json::array({service("A", "en0")}));
  }
  std::string tun_record() {
    SuspendedSysProxy record;
    record.snapshot = {{"A", snapshot("A")}};
    return *cs::write_tun_proxy_journal(record);
  }
};

TEST_F(JournalBound, AJournalPastTheBoundIsRefusedAndKeptAtTheBoundItIsRead) {
  struct Reader {
    const char* name;
    bool tun_file;  // which journal the reader takes
    std::function<bool()> reads;
  };
  const std::vector<Reader> readers = {
      {"the restore's journal read", false, [&] { return read_sysproxy_journal_file(journal()).has_value(); }},
      {"a suspension that carries a leftover journal", false,
       [&] { return suspend_system_proxy_for_tun(*controller_).has_value(); }},
      {"a suspension already in force", true, [&] { return suspend_system_proxy_for_tun(*controller_).has_value(); }},
      {"the restore after TUN", true, [&] { return restore_tun_proxy_journal_locked(*controller_).has_value(); }},
      {"the takeover of what TUN set aside", true,
       [&] { return enable_system_proxy_with_takeover(*controller_, kPort).has_value(); }},
      {"the exit's restore", false,
       [&] {
         restore_proxies_for_exit(*controller_, false);
         return !exists(journal());
       }},
  };
  for (const auto& reader : readers) {
    for (const std::uint64_t size : {cs::kJournalMaxBytes, cs::kJournalMaxBytes + 1}) {
      SCOPED_TRACE(::testing::Message() << reader.name << ", " << size << " bytes");
      fresh();
      const fs::path file = reader.tun_file ? tun_journal() : journal();
      const std::string text =
          padded(reader.tun_file ? tun_record() : std::string(R"({"port":7000,"snapshot":{}})"), size);
      write(file, text);
      const bool within = size <= cs::kJournalMaxBytes;
      EXPECT_EQ(reader.reads(), within);
      if (!within) {
        std::error_code ec;
        EXPECT_EQ(fs::file_size(file, ec), size);
        EXPECT_FALSE(exists(reader.tun_file ? journal() : tun_journal()));
      }
    }
  }
}

}  // namespace
}  // namespace velmoran::app::sysproxy

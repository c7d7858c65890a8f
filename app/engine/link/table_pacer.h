#pragma once
// When the page's connection table goes out. The engine sends its whole table about once a second,
// and a traffic sample about once a second; a table waits for the next traffic sample, so that the
// page wakes once for both. A table that comes while another waits replaces it: each holds every
// open connection, so the newer says all the older did. A table that came less than a second after
// the last one went out only ever waits (at most one table a second); one that comes later first
// sends the one still waiting, which found no traffic sample in time. A reader's first table goes
// out at once, and so goes any table waiting before it. Only a table that parsed counts as sent: one that did not
// leaves the pacing as it was. Tables are kept, not parsed, while they wait: only the one that goes out is built.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace velmoran::app::link {

class TablePacer {
 public:
  using Duration = std::chrono::nanoseconds;  // monotonic
  // Builds and emits one table; true when it parsed and went out.
  using Send = std::function<bool(std::string_view table)>;
  class Reader;

  explicit TablePacer(Duration spacing) : spacing_(spacing) {}

  // The pacing of one reader's tables, which it sends through `send`.
  std::shared_ptr<Reader> reader(Send send);
  // A table of `reader` came at `now` (monotonic).
  void on_table(const std::shared_ptr<Reader>& reader, std::string_view table, Duration now);
  // A traffic sample came at `now`: the waiting table goes out, unless one went out less than half a
  // second ago (the two streams tick together, with jitter; the next sample takes it).
  void on_traffic(Duration now);

 private:
  void send_waiting(Duration now, bool from_traffic);
  const Duration spacing_;
  std::mutex send_mu_;  // one table at a time, in order
  std::mutex mu_;       // guards what follows and the readers' pacing
  std::shared_ptr<Reader> waiting_reader_;
  std::string waiting_;
  std::string sending_;  // under `send_mu_`
};

}  // namespace velmoran::app::link

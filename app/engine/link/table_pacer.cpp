/*
 * Keeps at most one table waiting, paired with the reader that will send it. Both entry points
 * hold send_mu_ throughout and mu_ only briefly, so mu_ is free while a send callback runs; a
 * callback that re-enters either one would deadlock.
 */
#include "app/engine/link/table_pacer.h"

#include <optional>
#include <utility>

namespace velmoran::app::link {

class TablePacer::Reader {
 public:
  explicit Reader(Send send) : send(std::move(send)) {}
  const Send send;
  std::optional<Duration> last_sent;  // none until a table of this reader parsed and went out
};

std::shared_ptr<TablePacer::Reader> TablePacer::reader(Send send) { return std::make_shared<Reader>(std::move(send)); }

void TablePacer::on_table(const std::shared_ptr<Reader>& reader, std::string_view table, Duration now) {
  std::lock_guard send(send_mu_);
  std::optional<Duration> last;
  {
    std::lock_guard lock(mu_);
    last = reader->last_sent;
  }
  if (!last) {
    if (reader->send(table)) {
      std::lock_guard lock(mu_);
      reader->last_sent = now;
      waiting_reader_.reset();  // older than the table that just went out
      waiting_.clear();
    }
    return;
  }
  // With 1 s spacing, a send at 0 and t1 waiting, t2 at 2000 ms sends t1, then waits itself.
  // Called before locking mu_, which send_waiting takes.
  if (now - *last >= spacing_) send_waiting(now, false);
  std::lock_guard lock(mu_);
  waiting_reader_ = reader;
  waiting_.assign(table);
}

void TablePacer::on_traffic(Duration now) {
  std::lock_guard send(send_mu_);
  send_waiting(now, true);
}

void TablePacer::send_waiting(Duration now, bool from_traffic) {
  std::shared_ptr<Reader> reader;
  {
    std::lock_guard lock(mu_);
    if (!waiting_reader_) return;
    if (from_traffic && waiting_reader_->last_sent && now - *waiting_reader_->last_sent < spacing_ / 2) return;
    // The move leaves waiting_reader_ null, meaning nothing waits; a table whose send then fails
    // is dropped, not retried.
    reader = std::move(waiting_reader_);
    sending_.swap(waiting_);
  }
  if (reader->send(sending_)) {
    std::lock_guard lock(mu_);
    reader->last_sent = now;
  }
}

}  // namespace velmoran::app::link

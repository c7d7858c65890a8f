#include "app/state/store_service.h"

namespace velmoran::app::state {

StoreWriter::StoreWriter(StoreService& owner, std::vector<std::string>& moved)
    : owner_(owner), current_(owner.snapshot()), moved_(moved) {}

Result<> StoreWriter::commit(const core::StoreChange& change) {
  auto next = std::make_shared<core::Store>(*current_);
  next->moved_snapshot_entry.reset();  // set again only by this commit's save
  bool accepted = false;
  auto committed = core::commit_store_with_rollback(*next, [&](core::StoreSchema& doc) {
    auto applied = change(doc);
    accepted = applied.has_value();
    return applied;
  });
  if (next->moved_snapshot_entry) moved_.push_back(*next->moved_snapshot_entry);
  // A refused change left the document as it was. After a failed save the copy matches what the
  // disk holds, which is then the current document.
  if (!accepted) return committed;
  // A change that left the document as it was wrote nothing and publishes nothing.
  if (committed && next->schema == current_->schema) return committed;
  current_ = next;
  owner_.publish(std::move(next));
  return committed;
}

void StoreWriter::replace(const std::function<void(core::Store&)>& change) {
  auto next = std::make_shared<core::Store>(*current_);
  change(*next);
  current_ = next;
  owner_.publish(std::move(next));
}

StoreService::StoreService(core::Store store) : current_(std::make_shared<const core::Store>(std::move(store))) {}

std::shared_ptr<const core::Store> StoreService::snapshot() const {
  std::lock_guard lock(current_mu_);
  return current_;
}

std::uint64_t StoreService::revision() const {
  std::lock_guard lock(current_mu_);
  return revision_;
}

std::pair<std::shared_ptr<const core::Store>, std::uint64_t> StoreService::versioned() const {
  std::lock_guard lock(current_mu_);
  return {current_, revision_};
}

Result<> StoreService::commit(const core::StoreChange& change) {
  return write([&](StoreWriter& w) { return w.commit(change); });
}

std::expected<Result<>, Stale> StoreService::commit_at(std::uint64_t revision, const core::StoreChange& change) {
  return write([&](StoreWriter& w) -> std::expected<Result<>, Stale> {
    if (this->revision() != revision) return std::unexpected(Stale{});
    return w.commit(change);
  });
}

void StoreService::on_snapshot_entry_moved(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(moved_mu_);
  on_moved_ = std::move(fn);
}

void StoreService::announce_moved(const std::vector<std::string>& names) noexcept {
  if (names.empty()) return;
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard lock(moved_mu_);
    fn = on_moved_;
  }
  if (!fn) return;
  try {
    for (const auto& name : names) fn(name);
  } catch (...) {
    // A notice that could not be made changes nothing of what was saved.
  }
}

bool StoreService::writer_busy() const {
  std::unique_lock lock(writer_mu_, std::try_to_lock);
  return !lock.owns_lock();
}

void StoreService::publish(std::shared_ptr<const core::Store> next) {
  std::lock_guard lock(current_mu_);
  current_ = std::move(next);
  ++revision_;
}

}  // namespace velmoran::app::state

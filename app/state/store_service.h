#pragma once
// The store document has one owner. Readers take the current document as an immutable snapshot, so
// a read waits on nothing but the exchange of a pointer, never on a writer, a save or a render.
// Writers serialise on the writer lock; a commit changes a copy, saves it and only then publishes it
// as the current document. Nothing that renders, runs a script or waits on the network or the
// engine may run while the writer lock is held: such work runs on a snapshot first and hands its
// pure result to a commit, which can check through the revision that what it read is still current.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "core/store/store_commit.h"
#include "core/store/store_file.h"

namespace velmoran::app::state {

// A commit refused because the document changed after the revision it was prepared from.
struct Stale {};

class StoreService;

// The writer's view inside `StoreService::write`: the current document, and the commits that
// replace it. Only ever handed out with the writer lock held.
class StoreWriter {
 public:
  const core::Store& current() const { return *current_; }
  // Changes a copy, saves it and publishes it (after a failed save, what the disk holds).
  [[nodiscard]] std::expected<void, core::Message> commit(const core::StoreChange& change);
  // An in-memory change of the document that is not saved (what an opening found, for one).
  void replace(const std::function<void(core::Store&)>& change);

 private:
  friend class StoreService;
  explicit StoreWriter(StoreService& owner);
  StoreService& owner_;
  std::shared_ptr<const core::Store> current_;
};

class StoreService {
 public:
  explicit StoreService(core::Store store);
  StoreService(const StoreService&) = delete;
  StoreService& operator=(const StoreService&) = delete;

  // The current document; it never changes after it is handed out.
  std::shared_ptr<const core::Store> snapshot() const;
  // The revision of the current document: one more for every published change.
  std::uint64_t revision() const;
  // The current document and its revision, read together.
  std::pair<std::shared_ptr<const core::Store>, std::uint64_t> versioned() const;

  template <class F>
  decltype(auto) read(F&& fn) const {
    const auto doc = snapshot();
    return std::forward<F>(fn)(std::as_const(*doc));
  }

  // One pure change of the document, saved with rollback.
  [[nodiscard]] std::expected<void, core::Message> commit(const core::StoreChange& change);
  // The same, refused without a change when the document is no longer at `revision`.
  [[nodiscard]] std::expected<std::expected<void, core::Message>, Stale> commit_at(std::uint64_t revision,
                                                                                   const core::StoreChange& change);

  // Runs `fn(StoreWriter&)` with the writer lock held: a read, a decision and a commit that no other
  // writer can come between.
  template <class F>
  decltype(auto) write(F&& fn) {
    std::lock_guard lock(writer_mu_);
    StoreWriter writer(*this);
    return std::forward<F>(fn)(writer);
  }

  // Whether a writer holds the lock now (a probe from another thread; the tests' watch on work
  // that must never run under it).
  bool writer_busy() const;

 private:
  friend class StoreWriter;
  void publish(std::shared_ptr<const core::Store> next);

  mutable std::mutex writer_mu_;
  mutable std::mutex current_mu_;  // guards only the exchange of the pointer
  std::shared_ptr<const core::Store> current_;
  std::uint64_t revision_ = 0;
};

}  // namespace velmoran::app::state

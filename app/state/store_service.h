#pragma once
// The store document has one owner. Readers take the current document as an immutable snapshot, so
// a read waits on nothing but the exchange of a pointer, never on a writer, a save or a render.
// Writers serialise on the writer lock; a commit changes a copy, saves it and only then publishes it
// as the current document. Nothing that renders, runs a script or waits on the network or the
// engine may run while the writer lock is held: such work runs on a snapshot first and hands its
// pure result to a commit, which can check through the revision that what it read is still current.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/language/result.h"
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
  [[nodiscard]] Result<> commit(const core::StoreChange& change);
  // An in-memory change of the document that is not saved (what an opening found, for one).
  void replace(const std::function<void(core::Store&)>& change);

 private:
  friend class StoreService;
  StoreWriter(StoreService& owner, std::vector<std::string>& moved);
  StoreService& owner_;
  std::shared_ptr<const core::Store> current_;
  std::vector<std::string>& moved_;  // what this write's saves moved out of the snapshot folder's place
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
  [[nodiscard]] Result<> commit(const core::StoreChange& change);
  // The same, refused without a change when the document is no longer at `revision`.
  [[nodiscard]] std::expected<Result<>, Stale> commit_at(std::uint64_t revision, const core::StoreChange& change);

  // Runs `fn(StoreWriter&)` with the writer lock held: a read, a decision and a commit that no other
  // writer can come between.
  template <class F>
  decltype(auto) write(F&& fn) {
    MovedEntries moved(*this);  // announced once the lock below is released
    std::lock_guard lock(writer_mu_);
    StoreWriter writer(*this, moved.names);
    return std::forward<F>(fn)(writer);
  }

  // Told the new name of every entry that a save moved out of the snapshot folder's place (a file
  // or a link that appeared there while the application runs), after the writer lock is released.
  // Set before the first commit.
  void on_snapshot_entry_moved(std::function<void(const std::string&)> fn);

  // Whether a writer holds the lock now (a probe from another thread; the tests' watch on work
  // that must never run under it).
  bool writer_busy() const;

 private:
  friend class StoreWriter;
  struct MovedEntries {
    explicit MovedEntries(StoreService& owner) : owner(owner) {}
    ~MovedEntries() { owner.announce_moved(names); }
    MovedEntries(const MovedEntries&) = delete;
    MovedEntries& operator=(const MovedEntries&) = delete;
    StoreService& owner;
    std::vector<std::string> names;
  };
  void publish(std::shared_ptr<const core::Store> next);
  void announce_moved(const std::vector<std::string>& names) noexcept;

  mutable std::mutex moved_mu_;  // guards only the observer
  std::function<void(const std::string&)> on_moved_;

  mutable std::mutex writer_mu_;
  mutable std::mutex current_mu_;  // guards only the exchange of the pointer
  std::shared_ptr<const core::Store> current_;
  std::uint64_t revision_ = 0;
};

}  // namespace velmoran::app::state

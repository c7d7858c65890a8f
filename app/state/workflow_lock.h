#pragma once
// The workflow lock: a configuration-package import holds it across its whole change, a profile
// import across its check and save, a subscription update around its read and around its commit.
// Lock order: the workflow lock first, then the configuration-change lock, then the store's writer
// lock. Under it lives the import generation, which the commit of an imported package raises, so
// that a subscription update begun before the import refuses to write over it.
#include <cstdint>
#include <mutex>

namespace velmoran::app::state {

class WorkflowLock {
 public:
  // The lock held; the import generation is read and raised only through it.
  class Token {
   public:
    Token(Token&&) noexcept = default;
    Token& operator=(Token&&) noexcept = default;

    std::uint64_t import_generation() const { return owner_->import_generation_; }
    void count_import() { ++owner_->import_generation_; }
    // Whether this token holds `lock` now (the proof a holder of state under the lock asks for).
    bool holds(const WorkflowLock& lock) const { return owner_ == &lock && held_.owns_lock(); }
    // Gives the lock back before the token ends (it is then of no more use).
    void release() { held_.unlock(); }

   private:
    friend class WorkflowLock;
    explicit Token(WorkflowLock& owner) : owner_(&owner), held_(owner.mu_) {}
    WorkflowLock* owner_;
    std::unique_lock<std::mutex> held_;
  };

  WorkflowLock() = default;
  WorkflowLock(const WorkflowLock&) = delete;
  WorkflowLock& operator=(const WorkflowLock&) = delete;

  // Waits for the lock.
  [[nodiscard]] Token acquire() { return Token(*this); }

 private:
  std::mutex mu_;
  std::uint64_t import_generation_ = 0;
};

}  // namespace velmoran::app::state

#pragma once
// An operation that runs once at a time and is never queued: a second attempt while one runs is
// refused at once (an engine restart, an engine download). The slot is held by a token, which frees
// it when it is dropped, on every way out of the operation, on whichever thread that happens.
#include <atomic>
#include <utility>

namespace velmoran::app::state {

class OperationSlot {
 public:
  class Token {
   public:
    Token() = default;
    Token(Token&& o) noexcept : slot_(std::exchange(o.slot_, nullptr)) {}
    Token& operator=(Token&& o) noexcept {
      if (this != &o) {
        release();
        slot_ = std::exchange(o.slot_, nullptr);
      }
      return *this;
    }
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() { release(); }

    // Whether this token holds its slot (false: another holder had it).
    explicit operator bool() const { return slot_ != nullptr; }
    void release() {
      if (slot_) std::exchange(slot_, nullptr)->busy_.store(false, std::memory_order_release);
    }

   private:
    friend class OperationSlot;
    explicit Token(OperationSlot* slot) : slot_(slot) {}
    OperationSlot* slot_ = nullptr;
  };

  OperationSlot() = default;
  OperationSlot(const OperationSlot&) = delete;
  OperationSlot& operator=(const OperationSlot&) = delete;

  // The slot, or an empty token when another holder has it.
  [[nodiscard]] Token try_acquire() {
    bool free = false;
    if (!busy_.compare_exchange_strong(free, true, std::memory_order_acq_rel)) return Token();
    return Token(this);
  }
  bool busy() const { return busy_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> busy_{false};
};

}  // namespace velmoran::app::state

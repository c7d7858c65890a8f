#pragma once
// The import card's full checks. Each check takes a ticket; a newer one supersedes every check
// before it, so that a check still waiting for a worker when the user typed again is not run.
#include <atomic>
#include <cstdint>

namespace velmoran::app::profiles {

class ImportChecks {
 public:
  ImportChecks() = default;
  // Only ever moved while the profiles' context is built, before the first check.
  ImportChecks(ImportChecks&& o) noexcept : latest_(o.latest_.load(std::memory_order_acquire)) {}
  ImportChecks& operator=(ImportChecks&&) = delete;

  // The ticket of a new check, which supersedes every earlier one.
  std::uint64_t begin() { return latest_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  bool superseded(std::uint64_t ticket) const { return latest_.load(std::memory_order_acquire) != ticket; }

 private:
  std::atomic<std::uint64_t> latest_{0};
};

}  // namespace velmoran::app::profiles

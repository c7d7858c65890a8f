#pragma once
// The allocation cap of the script worker. Every allocation of the process passes the gate (the C
// library's allocation functions are replaced in the executable, so C libraries and operator new are
// counted alike). Uncapped, the gate only passes requests on; once armed it counts every requested
// byte cumulatively (releases give nothing back) and ends the process with status 86 at once when the
// total would pass 512 MiB.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace velmoran::app {

inline constexpr std::uint64_t kAllocationCap = 536870912;  // 512 MiB
inline constexpr int kAllocationCapExitStatus = 86;

enum : std::uint8_t { kAllocUndecided = 0, kAllocUncapped = 1, kAllocCapped = 2 };

// Capped from now on; answers the previous mode.
std::uint8_t arm_allocation_cap();
// The gate, run before serving a request of `size` bytes (for a reallocation, the whole new size).
void allocation_gate(std::size_t size);
std::uint64_t allocation_counter();
std::uint8_t allocation_mode();

}  // namespace velmoran::app

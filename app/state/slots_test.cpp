// test-label: state
// The operation slot (one holder, a second refused at once, freed on every way out) and the
// workflow lock (a second holder waits; the import generation lives under it).
#include "app/state/operation_slot.h"
#include "app/state/workflow_lock.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

namespace velmoran::app::state {
namespace {

TEST(OperationSlot, RefusesASecondHolderAndIsFreedOnEveryWayOut) {
  OperationSlot slot;
  struct Case {
    const char* way_out;
    void (*run)(OperationSlot&);
  };
  const Case cases[] = {
      {"the token ends", [](OperationSlot& s) { auto t = s.try_acquire(); }},
      {"release",
       [](OperationSlot& s) {
         // Releasing nulls the token's pointer, so its destructor at the end of the scope does not
         // free the slot a second time.
         auto t = s.try_acquire();
         t.release();
         EXPECT_FALSE(t);
       }},
      {"an exception",
       [](OperationSlot& s) {
         try {
           auto t = s.try_acquire();
           throw std::runtime_error("failed");
         } catch (const std::runtime_error&) {
         }
       }},
      {"a move-assigned token",
       [](OperationSlot& s) {
         auto t = s.try_acquire();
         // Assignment first frees the held slot, then takes the empty token's null pointer.
         t = OperationSlot::Token();
       }},
      {"another thread",
       [](OperationSlot& s) {
         auto t = s.try_acquire();
         // The token moves into the closure the thread runs and ends with it; joining first keeps
         // the busy check from racing that release.
         std::thread([held = std::move(t)] {}).join();
       }},
  };
  for (const auto& c : cases) {
    auto held = slot.try_acquire();
    ASSERT_TRUE(held) << c.way_out;
    // The refused attempt yields an empty token, whose destruction must leave the slot with its
    // holder.
    EXPECT_FALSE(slot.try_acquire()) << c.way_out << ": a second holder is refused";
    held.release();
    c.run(slot);
    EXPECT_FALSE(slot.busy()) << c.way_out;
    // This temporary token frees the slot again when the statement ends, so the next case starts
    // with it free.
    EXPECT_TRUE(slot.try_acquire()) << c.way_out;
  }

  // A moved token carries the slot: the moved-from one frees nothing when it ends.
  auto first = slot.try_acquire();
  OperationSlot::Token second;
  {
    OperationSlot::Token moved(std::move(first));
    // The move leaves the source null, so its destructor at the closing brace does nothing and the
    // slot stays busy.
    second = std::move(moved);
  }
  EXPECT_TRUE(slot.busy());
  EXPECT_FALSE(slot.try_acquire());
  second.release();
  EXPECT_FALSE(slot.busy());
}

TEST(WorkflowLock, ASecondHolderWaitsAndTheGenerationIsCountedUnderIt) {
  WorkflowLock lock;
  auto held = lock.acquire();
  EXPECT_TRUE(held.holds(lock));
  EXPECT_EQ(held.import_generation(), 0u);
  std::promise<std::uint64_t> seen;
  std::thread other([&] { seen.set_value(lock.acquire().import_generation()); });
  auto answer = seen.get_future();
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "the second holder waits for the first";
  // Counted before the release: the waiter reads the generation as soon as it gets the mutex, and
  // in the reverse order could see 0.
  held.count_import();
  held.release();
  // The token still points at its lock here; only the mutex ownership is gone, and that alone
  // makes the answer false.
  EXPECT_FALSE(held.holds(lock));
  EXPECT_EQ(answer.get(), 1u) << "what the first holder counted, seen by the next";
  other.join();
}

}  // namespace
}  // namespace velmoran::app::state

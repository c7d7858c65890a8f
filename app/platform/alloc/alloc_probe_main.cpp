// Exercises the allocation cap in a process of its own: `velmoran_alloc_probe <case>`. Progress goes
// out through write(2) so that reporting allocates nothing.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "app/platform/alloc/capped_alloc.h"

namespace {

constexpr size_t MiB = 1 << 20;

void say(const char* prefix, unsigned long n) {
  char buf[64];
  int len = std::snprintf(buf, sizeof buf, "%s %lu\n", prefix, n);
  (void)!::write(1, buf, static_cast<size_t>(len));
}

volatile char sink;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string_view c = argv[1];
  if (c != "uncapped") {
    const auto previous = velmoran::app::arm_allocation_cap();
    say("armed-from", previous);
  }
  if (c == "exact") {
    void* p = std::malloc(velmoran::app::kAllocationCap);
    say("served", p != nullptr);
    std::free(p);
  } else if (c == "over-by-one") {
    void* p = std::malloc(velmoran::app::kAllocationCap + 1);
    say("served", p != nullptr);
  } else if (c == "churn" || c == "uncapped") {
    for (unsigned long i = 1; i <= 600; ++i) {
      say("alloc", i);
      void* p = std::malloc(MiB);
      sink = static_cast<char*>(p)[0];
      std::free(p);
    }
    say("counter", velmoran::app::allocation_counter());
  } else if (c == "grow") {
    void* p = nullptr;
    for (unsigned long i = 1; i <= 64; ++i) {
      say("size-mib", i);
      p = std::realloc(p, i * MiB);
    }
    std::free(p);
  } else if (c == "c-library") {
    // The C library allocates on its own account here: each formatted 1 MiB text is its allocation.
    for (unsigned long i = 1; i <= 600; ++i) {
      say("text", i);
      char* s = nullptr;
      if (::asprintf(&s, "%*s", static_cast<int>(MiB - 1), "") < 0) return 3;
      std::free(s);
    }
  } else if (c == "operator-new") {
    for (unsigned long i = 1; i <= 600; ++i) {
      say("new", i);
      char* p = new char[MiB];
      sink = p[0];
      delete[] p;
    }
  } else if (c == "thread") {
    std::thread([] {
      for (unsigned long i = 1; i <= 600; ++i) {
        void* p = std::malloc(MiB);
        // Read, so that an optimizing build keeps the pair (an unused malloc and free are dropped).
        if (p != nullptr) sink = static_cast<char*>(p)[0];
        std::free(p);
      }
    }).join();
  } else {
    return 2;
  }
  return 0;
}

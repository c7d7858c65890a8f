// The process's allocation functions: every request passes the cap gate and is then served by the C
// library's own allocator. Linked into the executable itself (never into a library), so that the
// shared libraries of the process (the C++ runtime, the JavaScript engine, ...) resolve to these.
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "app/platform/alloc/capped_alloc.h"

extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* p);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

using velmoran::app::allocation_gate;

bool valid_alignment(size_t a) { return a != 0 && (a & (a - 1)) == 0; }

}  // namespace

extern "C" {

void* malloc(size_t size) {
  allocation_gate(size);
  return __libc_malloc(size);
}

void free(void* p) { __libc_free(p); }

void* calloc(size_t n, size_t size) {
  size_t total;
  if (__builtin_mul_overflow(n, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  allocation_gate(total);
  return __libc_calloc(n, size);
}

void* realloc(void* p, size_t size) {
  allocation_gate(size);
  return __libc_realloc(p, size);
}

void* memalign(size_t alignment, size_t size) {
  if (!valid_alignment(alignment)) {
    errno = EINVAL;
    return nullptr;
  }
  allocation_gate(size);
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (!valid_alignment(alignment) || alignment % sizeof(void*) != 0) return EINVAL;
  allocation_gate(size);
  void* p = __libc_memalign(alignment, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(size_t size) { return memalign(static_cast<size_t>(4096), size); }

void* pvalloc(size_t size) {
  const size_t page = 4096;
  size_t rounded;
  if (__builtin_add_overflow(size, page - 1, &rounded)) {
    errno = ENOMEM;
    return nullptr;
  }
  return memalign(page, rounded & ~(page - 1));
}

}  // extern "C"

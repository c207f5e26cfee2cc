// The framework's heap and its count of live allocations.
#include "wkit/RefCount.h"

#include <cstdlib>

namespace WKit {

namespace {
std::atomic<std::size_t> live{0};
}

void* allocate(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p)
    throw std::bad_alloc();
  live.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void deallocate(void* p, std::size_t) noexcept {
  if (!p)
    return;
  live.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}

std::size_t liveAllocations() {
  return live.load(std::memory_order_relaxed);
}

}  // namespace WKit

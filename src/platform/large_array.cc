#include "platform/large_array.h"

#include <sys/mman.h>

#include <cstdint>

namespace tarvo {

namespace {

#ifdef __linux__
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t mappedSize(std::size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }
#endif

}  // namespace

#ifdef __linux__

void* mapLargeBlock(std::size_t bytes) {
  const std::size_t size = mappedSize(bytes);
  void* p = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // Keep the aligned part of the mapping and give back the rest: the head is
  // empty when the mapping starts aligned, the tail never is (aligned lies
  // less than a huge page past start).
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) ::munmap(p, aligned - start);
  ::munmap(reinterpret_cast<void*>(aligned + size), start + kHugePage - aligned);
  ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void unmapLargeBlock(void* block, std::size_t bytes) { ::munmap(block, mappedSize(bytes)); }

#else  // macOS

void* mapLargeBlock(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void unmapLargeBlock(void* block, std::size_t bytes) { ::munmap(block, bytes); }

#endif

}  // namespace tarvo

// Memory for the large arrays of one run (a domain list, a file read whole):
// arrays of 256 KiB or more come straight from the kernel, aligned to 2 MiB
// and on transparent huge pages where the platform has them
// (sys::adviseHugePages).
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "platform/system.h"

namespace tarvo {

template <class T>
struct LargeArrayAllocator {
  using value_type = T;
  // A huge page costs as much to fault in as a dozen to a few dozen 4 KiB
  // pages, by the machine: from 64 pages on it is the cheaper, for up to
  // 2 MiB of memory that the array may leave unused (docs/performance.md).
  static constexpr std::size_t kLargeBytes = std::size_t{256} << 10;
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;

  LargeArrayAllocator() = default;
  template <class U>
  LargeArrayAllocator(const LargeArrayAllocator<U>&) {}

  static std::size_t mappedSize(std::size_t n) { return (n * sizeof(T) + kHugePage - 1) & ~(kHugePage - 1); }

  T* allocate(std::size_t n) {
    if (n * sizeof(T) < kLargeBytes) return std::allocator<T>().allocate(n);
    const std::size_t size = mappedSize(n);
    void* p = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // The aligned part of the mapping is kept and the rest given back: the
    // head is empty when the mapping starts aligned, the tail never is.
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
    if (aligned > start) ::munmap(p, aligned - start);
    ::munmap(reinterpret_cast<void*>(aligned + size), start + kHugePage - aligned);
    sys::adviseHugePages(reinterpret_cast<void*>(aligned), size);
    return reinterpret_cast<T*>(aligned);
  }

  void deallocate(T* p, std::size_t n) {
    if (n * sizeof(T) < kLargeBytes) return std::allocator<T>().deallocate(p, n);
    ::munmap(p, mappedSize(n));
  }

  friend bool operator==(const LargeArrayAllocator&, const LargeArrayAllocator&) { return true; }
};

// Bytes in the same memory: a file read whole.
using LargeString = std::basic_string<char, std::char_traits<char>, LargeArrayAllocator<char>>;

}  // namespace tarvo

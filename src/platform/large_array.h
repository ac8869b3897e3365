// Memory for the large arrays of one run (a domain list, a file read whole):
// arrays of 256 KiB or more come straight from the kernel, on transparent
// huge pages where the platform has them (sys::mapLargeBlock).
#pragma once

#include <cstddef>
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

  LargeArrayAllocator() = default;
  template <class U>
  LargeArrayAllocator(const LargeArrayAllocator<U>&) {}

  T* allocate(std::size_t n) {
    if (n * sizeof(T) < kLargeBytes) return std::allocator<T>().allocate(n);
    void* block = sys::mapLargeBlock(n * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }

  void deallocate(T* p, std::size_t n) {
    if (n * sizeof(T) < kLargeBytes) return std::allocator<T>().deallocate(p, n);
    sys::unmapLargeBlock(p, n * sizeof(T));
  }

  friend bool operator==(const LargeArrayAllocator&, const LargeArrayAllocator&) { return true; }
};

// Bytes in the same memory: a file read whole.
using LargeString = std::basic_string<char, std::char_traits<char>, LargeArrayAllocator<char>>;

}  // namespace tarvo

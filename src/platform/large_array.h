// Memory for the large arrays of one run (the list reader's name array, a
// domain list, a file read whole): an allocator that takes arrays of 256 KiB
// or more straight from the kernel, on transparent huge pages where the
// platform has them.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <string>

namespace tarvo {

// At least `bytes` bytes of fresh memory, or nullptr. On Linux the
// block is aligned to 2 MiB and advised for transparent huge pages: a run
// reads a list once, so the array is always fresh memory, and on virtual
// machines with shadow paging each 4 KiB page fault costs tens of
// microseconds (the built-in list's array took over 500 of them). Where huge
// pages are off the advice does nothing. Elsewhere (macOS has no transparent
// huge pages) it is an ordinary anonymous mapping.
void* mapLargeBlock(std::size_t bytes);
void unmapLargeBlock(void* block, std::size_t bytes);

template <class T>
struct LargeArrayAllocator {
  using value_type = T;
  // A huge page costs about as much to fault in as a dozen 4 KiB pages (some
  // 120 us against 10 to 20 us each, here): from 64 pages on it is cheaper,
  // for up to 2 MiB of memory that the array may leave unused.
  static constexpr std::size_t kLargeBytes = std::size_t{256} << 10;

  LargeArrayAllocator() = default;
  template <class U>
  LargeArrayAllocator(const LargeArrayAllocator<U>&) {}

  T* allocate(std::size_t n) {
    if (n * sizeof(T) < kLargeBytes) return std::allocator<T>().allocate(n);
    void* block = mapLargeBlock(n * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }

  void deallocate(T* p, std::size_t n) {
    if (n * sizeof(T) < kLargeBytes) return std::allocator<T>().deallocate(p, n);
    unmapLargeBlock(p, n * sizeof(T));
  }

  friend bool operator==(const LargeArrayAllocator&, const LargeArrayAllocator&) { return true; }
};

// Bytes in the same memory: a file read whole.
using LargeString = std::basic_string<char, std::char_traits<char>, LargeArrayAllocator<char>>;

}  // namespace tarvo

#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>

namespace fenwarp::http {

// The allocator of what a connection holds while it waits (a head still arriving): a block of
// 64 KiB or more gets pages of its own, mapped when it is made and unmapped when it goes, so
// that what the held-memory account gives back leaves the process at once. From the heap, freed
// large blocks would stay with the allocator, whose threshold for giving a block its own pages
// rises as such blocks are freed.
template <typename T>
class PagedAllocator {
 public:
  using value_type = T;

  PagedAllocator() = default;
  template <typename U>
  PagedAllocator(const PagedAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < pagedBytes) {
      return static_cast<T*>(::operator new(bytes));
    }
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      throw std::bad_alloc();
    }
    return static_cast<T*>(p);
  }

  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < pagedBytes) {
      ::operator delete(p);
    } else {
      ::munmap(p, bytes);
    }
  }

  friend bool operator==(const PagedAllocator&, const PagedAllocator&) = default;

 private:
  static constexpr std::size_t pagedBytes = 64 * 1024;
};

}  // namespace fenwarp::http

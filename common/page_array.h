// PageArray: a fixed array of trivially copyable values on anonymous pages
// of its own, zero-filled and mapped by the kernel only when first written,
// so a bounded table costs memory as it fills, whatever state the allocator
// is in; or, with `populate`, all mapped at once, for a table written at
// random places whose first writes must not each take a page fault. A
// populated array is not handed to a child process (MADV_DONTFORK): the
// daemon's capture reader, forked after its tables are made, would carry
// all of it in its own resident size and has no use for it. Not
// thread-safe; its owner guards it.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>
#include <type_traits>

namespace tw {

template <typename T>
class PageArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  explicit PageArray(std::size_t n, bool populate = false) : bytes_(n == 0 ? sizeof(T) : n * sizeof(T)) {
    void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | (populate ? MAP_POPULATE : 0), -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    if (populate) (void)::madvise(p, bytes_, MADV_DONTFORK);
    p_ = static_cast<T*>(p);
  }
  ~PageArray() { ::munmap(p_, bytes_); }
  PageArray(const PageArray&) = delete;
  PageArray& operator=(const PageArray&) = delete;

  T& operator[](std::size_t i) { return p_[i]; }
  const T& operator[](std::size_t i) const { return p_[i]; }

 private:
  std::size_t bytes_;
  T* p_ = nullptr;
};

}  // namespace tw

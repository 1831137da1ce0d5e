// Anonymous memory shared with child processes forked while it exists: what
// one side writes, the other sees. Zero-filled; one owner (unmapped on
// destruction). A failed mapping is fatal to the process, like a failed
// allocation.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

namespace tw {

class SharedMapping {
 public:
  SharedMapping() = default;
  explicit SharedMapping(std::size_t bytes) : size_(bytes) {
    addr_ = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (addr_ == MAP_FAILED) throw std::bad_alloc();
  }
  ~SharedMapping() {
    if (addr_ != nullptr) ::munmap(addr_, size_);
  }
  SharedMapping(SharedMapping&& other) noexcept
      : addr_(std::exchange(other.addr_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  SharedMapping& operator=(SharedMapping&& other) noexcept {
    std::swap(addr_, other.addr_);
    std::swap(size_, other.size_);
    return *this;
  }

  void* data() const { return addr_; }
  std::size_t size() const { return size_; }
  // From now on this process may only read it (the others keep their rights).
  bool makeReadOnly() const { return ::mprotect(addr_, size_, PROT_READ) == 0; }

 private:
  void* addr_ = nullptr;
  std::size_t size_ = 0;
};

// One object of type T in shared memory, constructed in place.
template <typename T>
class Shared {
 public:
  template <typename... Args>
  explicit Shared(Args&&... args) : mapping_(sizeof(T)) {
    new (mapping_.data()) T(std::forward<Args>(args)...);
  }
  ~Shared() { get()->~T(); }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  T* get() const { return static_cast<T*>(mapping_.data()); }
  T& operator*() const { return *get(); }
  T* operator->() const { return get(); }

 private:
  SharedMapping mapping_;
};

}  // namespace tw

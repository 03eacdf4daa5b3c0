// The output arrays of mcubes_cpu.
#pragma once

#include <ATen/ATen.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>

#if defined(__linux__)
#include <sys/mman.h>
#endif

// A growing array in malloc'd memory that becomes a tensor's storage without a
// copy. realloc moves a large block by remapping its pages, so growing copies
// nothing either, and pages never written are never resident.
template <typename T>
class GrowingArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  GrowingArray() = default;
  GrowingArray(const GrowingArray&) = delete;
  GrowingArray& operator=(const GrowingArray&) = delete;
  ~GrowingArray() { std::free(data_); }

  size_t size() const { return size_; }
  const T& operator[](size_t i) const { return data_[i]; }

  void push_back(const T& value) {
    if (size_ == capacity_) reserve_for(1);
    data_[size_++] = value;
  }

  // Appends n elements and returns where they start, for the caller to fill.
  T* append(size_t n) {
    if (capacity_ - size_ < n) reserve_for(n);
    T* start = data_ + size_;
    size_ += n;
    return start;
  }

  void truncate(size_t n) { size_ = n; }

  // A CPU tensor of the given shape and type that takes over the memory.
  at::Tensor release_as_tensor(at::IntArrayRef shape, at::ScalarType type) {
    const auto options = at::TensorOptions().dtype(type);
    if (size_ == 0) return at::zeros(shape, options);
    void* data = std::realloc(data_, size_ * sizeof(T));  // give back the spare capacity
    if (data == nullptr) data = data_;
    data_ = nullptr;
    size_ = capacity_ = 0;
    try {
      return at::from_blob(data, shape, [](void* p) { std::free(p); }, options);
    } catch (...) {
      std::free(data);
      throw;
    }
  }

 private:
  void reserve_for(size_t n) {
    const size_t capacity = std::max({2 * capacity_, size_ + n, size_t{4096}});
    void* data = std::realloc(data_, capacity * sizeof(T));
    if (data == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(data);
    capacity_ = capacity;
    use_huge_pages(data, capacity * sizeof(T));
  }

  // A large mesh's pages are each touched once, on the first write: in huge
  // pages that costs a few hundred faults instead of thousands.
  static void use_huge_pages(void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t HUGE_PAGE = uintptr_t{2} << 20;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(data) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(HUGE_PAGE - 1);
    if (start < end) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);  // a hint only
#endif
  }

  T* data_ = nullptr;
  size_t size_ = 0, capacity_ = 0;
};

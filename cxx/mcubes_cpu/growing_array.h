// The output arrays of mcubes_cpu.
#pragma once

#include <ATen/core/Tensor.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/zeros.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#if defined(__linux__)
#include <sys/mman.h>
#define TESSAVOX_REMAP
#endif

// A growing array that becomes a tensor's storage without a copy. Pages
// never written are never resident. On Linux a large array lives in a
// mapping of its own, which grows by moving its pages, never by copying them:
// realloc would copy a block below glibc's mapping threshold (which rises to
// 32 MiB once a block that size is freed) into fresh pages, faulting each of
// them in on the way. Huge pages are not asked for: where free memory is
// fragmented the kernel compacts it first, which costs more than it saves.
template <typename T>
class GrowingArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  GrowingArray() = default;
  GrowingArray(const GrowingArray&) = delete;
  GrowingArray& operator=(const GrowingArray&) = delete;
  ~GrowingArray() { free_block(data_, capacity_ * sizeof(T)); }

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
    // Give back the spare capacity.
    const size_t bytes = kept_bytes(capacity_ * sizeof(T), size_ * sizeof(T));
    void* data = resize_block(data_, capacity_ * sizeof(T), bytes, size_ * sizeof(T));
    data_ = nullptr;
    size_ = capacity_ = 0;
    try {
      return at::from_blob(data, shape, [bytes](void* p) { free_block(p, bytes); }, options);
    } catch (...) {
      free_block(data, bytes);
      throw;
    }
  }

 private:
  void reserve_for(size_t n) {
    const size_t capacity = std::max({2 * capacity_, size_ + n, size_t{4096}});
    data_ = static_cast<T*>(resize_block(data_, capacity_ * sizeof(T), capacity * sizeof(T), size_ * sizeof(T)));
    capacity_ = capacity;
  }

#if defined(TESSAVOX_REMAP)
  // Blocks of at least this size are mappings of their own.
  static constexpr size_t MAPPED_BYTES = size_t{1} << 21;

  // The size of a block of capacity bytes shrunk to hold used bytes: a
  // mapping stays one.
  static size_t kept_bytes(size_t capacity, size_t used) {
    return capacity >= MAPPED_BYTES ? std::max(used, MAPPED_BYTES) : used;
  }

  // The block of old_bytes at data (or none) resized to new_bytes, keeping
  // its first used_bytes. A block only shrinks to a size of its own kind.
  static void* resize_block(void* data, size_t old_bytes, size_t new_bytes, size_t used_bytes) {
    if (new_bytes < MAPPED_BYTES) return checked(std::realloc(data, new_bytes), nullptr);
    if (old_bytes >= MAPPED_BYTES) {
      return checked(mremap(data, old_bytes, new_bytes, MREMAP_MAYMOVE), MAP_FAILED);
    }
    void* block =
        checked(mmap(nullptr, new_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0), MAP_FAILED);
    if (used_bytes > 0) std::memcpy(block, data, used_bytes);
    std::free(data);
    return block;
  }

  static void free_block(void* data, size_t bytes) {
    if (bytes >= MAPPED_BYTES) {
      munmap(data, bytes);
    } else {
      std::free(data);
    }
  }
#else
  static size_t kept_bytes(size_t, size_t used) { return used; }

  static void* resize_block(void* data, size_t, size_t new_bytes, size_t) {
    return checked(std::realloc(data, new_bytes), nullptr);
  }

  static void free_block(void* data, size_t) { std::free(data); }
#endif

  static void* checked(void* block, void* failed) {
    if (block == failed) throw std::bad_alloc();
    return block;
  }

  T* data_ = nullptr;
  size_t size_ = 0, capacity_ = 0;
};

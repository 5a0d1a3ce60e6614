// A byte buffer of fixed capacity for large, long-lived buffers (upload
// chunks): its memory is mapped aligned to 2 MiB and advised for
// transparent huge pages, so filling it the first time costs one page fault
// per 2 MiB instead of one per 4 KiB. On virtual machines a fault costs
// microseconds, and first touches of a 16 MiB chunk cost more than copying
// the bytes into it. Where huge pages are unavailable it behaves like any
// buffer.
//
//   LargeBuffer chunk(16 << 20);
//   n = std::min(bytes.size(), chunk.room()); chunk.Append(bytes.substr(0, n));
//   Send(chunk.view()); chunk.Clear();
//
// Not thread-safe; movable, not copyable.
#pragma once

#include <cstddef>
#include <string_view>

namespace lorvane {

class LargeBuffer {
 public:
  LargeBuffer() = default;
  // Reserves `capacity` bytes; throws std::bad_alloc when that fails, as a
  // standard container would.
  explicit LargeBuffer(size_t capacity);
  ~LargeBuffer();
  LargeBuffer(LargeBuffer&& other) noexcept;
  LargeBuffer& operator=(LargeBuffer&& other) noexcept;
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  // At most room() bytes.
  void Append(std::string_view bytes);
  void Clear() { size_ = 0; }

  std::string_view view() const { return {data_, size_}; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  size_t room() const { return capacity_ - size_; }
  bool full() const { return size_ == capacity_; }

  void swap(LargeBuffer& other) noexcept;

 private:
  void Release();

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  void* mapping_ = nullptr;  // what munmap takes back: data_ lies inside
  size_t mapped_ = 0;
};

}  // namespace lorvane

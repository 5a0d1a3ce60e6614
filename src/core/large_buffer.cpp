#include "core/large_buffer.h"

#include <sys/mman.h>

#include <cassert>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace lorvane {

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
}  // namespace

LargeBuffer::LargeBuffer(size_t capacity) : capacity_(capacity) {
  if (capacity == 0) return;
  // One huge page more than asked, so that the usable range can start on a
  // huge page boundary.
  const size_t rounded = (capacity + kHugePage - 1) / kHugePage * kHugePage;
  mapped_ = rounded + kHugePage;
  void* p = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    mapped_ = 0;
    capacity_ = 0;
    throw std::bad_alloc();
  }
  mapping_ = p;
  // The first huge-page boundary in the mapping, reached from `p` itself.
  const size_t misalignment = reinterpret_cast<uintptr_t>(p) % kHugePage;
  data_ = static_cast<char*>(p) + (misalignment == 0 ? 0 : kHugePage - misalignment);
#ifdef MADV_HUGEPAGE
  // Advice only: refused, the buffer simply lives on plain pages.
  if (madvise(data_, rounded, MADV_HUGEPAGE) != 0) return;
#endif
}

LargeBuffer::~LargeBuffer() { Release(); }

LargeBuffer::LargeBuffer(LargeBuffer&& other) noexcept { swap(other); }

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    swap(other);
  }
  return *this;
}

void LargeBuffer::swap(LargeBuffer& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
  std::swap(mapping_, other.mapping_);
  std::swap(mapped_, other.mapped_);
}

void LargeBuffer::Append(std::string_view bytes) {
  assert(bytes.size() <= room());
  if (bytes.empty()) return;
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void LargeBuffer::Release() {
  if (mapping_) munmap(mapping_, mapped_);
  data_ = nullptr;
  mapping_ = nullptr;
  size_ = capacity_ = mapped_ = 0;
}

}  // namespace lorvane

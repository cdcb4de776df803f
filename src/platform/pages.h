// Memory taken from the system in whole pages and handed back to it on
// release, outside the C heap. Meant for large buffers that live for one job:
// freed heap memory may stay with the allocator (glibc keeps it in the arena
// of the thread that used it), unmapped pages cannot.
#pragma once

#include <cstddef>
#include <span>

#include "core/error.h"

namespace velto::platform {

class PageBuffer {
 public:
  PageBuffer() = default;

  // `size` bytes of zeroed read-write memory (whole pages underneath). The
  // system backs a page with physical memory only once it is touched. Size 0
  // gives an empty buffer. The error text is "cannot map N bytes: reason".
  static Result<PageBuffer> map(std::size_t size);

  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  // Unmaps the pages.
  ~PageBuffer();

  std::byte* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::span<std::byte> bytes() const noexcept { return {data_, size_}; }

 private:
  PageBuffer(std::byte* data, std::size_t size) noexcept : data_(data), size_(size) {}
  // Per platform: hands the mapping back; the buffer is empty afterwards.
  void release() noexcept;

  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace velto::platform

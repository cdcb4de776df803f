/*
 * Takes private anonymous pages from mmap and gives them back with munmap, using the size kept
 * since map(). A null pointer marks the empty buffer.
 */
#include "platform/pages.h"

#include <sys/mman.h>

#include <cerrno>

#include "platform/posix/errno_error.h"

namespace velto::platform {

Result<PageBuffer> PageBuffer::map(std::size_t size) {
  // mmap fails with EINVAL for a length of 0.
  if (size == 0) return PageBuffer();
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return errorf("cannot map {} bytes: {}", size, posix::errnoText(errno));
  return PageBuffer(static_cast<std::byte*>(p), size);
}

void PageBuffer::release() noexcept {
  if (data_) ::munmap(data_, size_);  // cannot fail for a mapping of our own
  data_ = nullptr;
  size_ = 0;
}

}  // namespace velto::platform

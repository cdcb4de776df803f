/*
 * Moving a buffer leaves null and zero in the source, so a mapping is released once; assignment
 * gives up its own pages first.
 */
#include "platform/pages.h"

#include <utility>

namespace velto::platform {

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

PageBuffer::~PageBuffer() { release(); }

}  // namespace velto::platform

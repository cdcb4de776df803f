/*
 * Takes zero-filled, writable pages straight from Windows and gives them back in one piece.
 */
#include "platform/pages.h"

#include <windows.h>

#include "platform/win32/win_error.h"

namespace velto::platform {

Result<PageBuffer> PageBuffer::map(std::size_t size) {
  // VirtualAlloc refuses a size of 0, so an empty buffer has no mapping.
  if (size == 0) return PageBuffer();
  void* p = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!p) return errorf("cannot map {} bytes: {}", size, win32::windowsErrorText(::GetLastError()));
  return PageBuffer(static_cast<std::byte*>(p), size);
}

void PageBuffer::release() noexcept {
  if (data_) ::VirtualFree(data_, 0, MEM_RELEASE);  // the whole reservation
  // Cleared so that a second release does nothing.
  data_ = nullptr;
  size_ = 0;
}

}  // namespace velto::platform

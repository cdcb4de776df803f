/*
 * Moving a file hands over its handle and leaves -1 behind, so that only one object closes the
 * descriptor.
 */
#include "platform/files.h"

#include <utility>

namespace velto::platform {

File::~File() { close(); }

File::File(File&& o) noexcept : handle_(std::exchange(o.handle_, -1)), path_(std::move(o.path_)) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    close();
    handle_ = std::exchange(o.handle_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

}  // namespace velto::platform

/*
 * Passes ownership of a child's output handle on moves; the source is left at -1, so that one
 * object closes it.
 */
#include "platform/process.h"

namespace velto::platform {

ChildOutput::~ChildOutput() { closeNative(); }

ChildOutput::ChildOutput(ChildOutput&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) { o.handle_ = -1; }

ChildOutput& ChildOutput::operator=(ChildOutput&& o) noexcept {
  if (this != &o) {
    closeNative();
    handle_ = o.handle_;
    path_ = std::move(o.path_);
    o.handle_ = -1;
  }
  return *this;
}

}  // namespace velto::platform

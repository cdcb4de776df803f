// Arms the fault of one guarded callback (its next run) while alive.
#pragma once

#include <string>

#include "core/callback_guard.h"

namespace velto::testing {

class CallbackFault {
 public:
  explicit CallbackFault(std::string name) { armCallbackFault(std::move(name)); }
  ~CallbackFault() { armCallbackFault({}); }
  CallbackFault(const CallbackFault&) = delete;
  CallbackFault& operator=(const CallbackFault&) = delete;
};

}  // namespace velto::testing

// Counts running tasks so that one thread can wait until all have ended.
#pragma once

#include <condition_variable>
#include <mutex>

#include "core/context.h"

namespace velto {

class WaitGroup {
 public:
  void add(int n = 1) {
    std::lock_guard<std::mutex> g(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }

  void done() { add(-1); }

  void wait() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return count_ <= 0; });
  }

  // True when the count reached zero before ctx ended.
  bool wait(const Context& ctx) {
    std::unique_lock<std::mutex> lk(mu_);
    return ctx.wait(lk, cv_, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long count_ = 0;
};

}  // namespace velto

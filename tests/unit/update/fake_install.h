// Stand-ins for the install module and the service manager at the level of
// the performer: the file operations act on real files, the service is a
// record of requests, and any operation can be made to fail or to stall.
// The state is shared so that a sequence abandoned at its time limit may
// go on using it after the test has looked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "install/ops.h"

namespace velto::testing {

class FakeInstall : public std::enable_shared_from_this<FakeInstall> {
 public:
  explicit FakeInstall(std::string root) : root_(std::move(root)) {}

  // Failures by operation key ("download service", "copy velto-etl-service-...",
  // "replace velto-etl", "stop", "start", "start 2", "health", "record").
  void fail(const std::string& key, std::string message) {
    std::lock_guard l(mu_);
    failures_[key] = std::move(message);
  }
  // The operation blocks until released (or `max` passes).
  void stall(const std::string& key, std::chrono::milliseconds max = std::chrono::seconds(10)) {
    std::lock_guard l(mu_);
    stalls_[key] = max;
  }
  void release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }

  std::vector<std::string> calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  bool waitForCall(const std::string& call, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] {
      for (const auto& c : calls_) {
        if (c == call) return true;
      }
      return false;
    });
  }

  install::Ops ops() {
    auto self = shared_from_this();
    install::Ops o;
    o.download = [self](const std::string& url, const std::string& dest, const std::string& hash) {
      const std::string key = std::string("download ") + (dest.find("velto-etl-service") != std::string::npos ? "service" : "manager");
      if (Error e = self->enter(key, "download " + url + " " + self->rel(dest) + " " + hash)) return e;
      std::ofstream(dest, std::ios::binary) << "new " << key.substr(9);
      return Error();
    };
    o.copy = [self](const std::string& from, const std::string& to) {
      if (Error e = self->enter("copy " + std::filesystem::path(to).filename().string(),
                                "copy " + self->rel(from) + " " + self->rel(to))) {
        return e;
      }
      std::error_code ec;
      std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
      return ec ? Error::make("open " + from + ": " + ec.message()) : Error();
    };
    o.replace = [self](const std::string& from, const std::string& to) {
      if (Error e = self->enter("replace " + std::filesystem::path(to).filename().string(),
                                "replace " + self->rel(from) + " " + self->rel(to))) {
        return e;
      }
      std::error_code ec;
      std::filesystem::rename(from, to, ec);
      return ec ? Error::make("rename: " + ec.message()) : Error();
    };
    o.stopService = [self](const std::string& name, Clock::duration) { return self->enter("stop", "stop " + name); };
    o.startService = [self](const std::string& name, Clock::duration) {
      const int n = ++self->starts_;
      return self->enter(n == 1 ? "start" : "start " + std::to_string(n), "start " + name);
    };
    o.verifyServiceHealth = [self](const std::string& name, Clock::duration) {
      return self->enter("health", "health " + name);
    };
    return o;
  }

  // RecordUpdateForCrashDetection
  std::function<Error(const std::string&)> recorder() {
    auto self = shared_from_this();
    return [self](const std::string& backup) { return self->enter("record", "record " + self->rel(backup)); };
  }

  // A call that other code makes through the options (service name and so on).
  void note(const std::string& call) { (void)enter(call, call); }

 private:
  std::string rel(const std::string& p) const {
    return std::filesystem::path(p).lexically_relative(root_).generic_string();
  }

  Error enter(const std::string& key, const std::string& call) {
    std::unique_lock l(mu_);
    calls_.push_back(call);
    cv_.notify_all();
    if (auto it = stalls_.find(key); it != stalls_.end()) {
      cv_.wait_for(l, it->second, [&] { return released_; });
    }
    if (auto it = failures_.find(key); it != failures_.end()) return Error::make(it->second);
    return {};
  }

  std::string root_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::map<std::string, std::string> failures_;
  std::map<std::string, std::chrono::milliseconds> stalls_;
  bool released_ = false;
  std::atomic<int> starts_{0};
};

}  // namespace velto::testing

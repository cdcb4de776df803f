// Stand-ins for the install module and the service manager at the level of
// the performer: the file operations act on real files, the service is a
// record of requests, and any operation can be made to fail or to stall.
// The state is shared so that a sequence abandoned at its time limit may
// go on using it after the test has looked.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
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
  // "replace velto-etl.new" (by the file moved), "stop", "state", "start",
  // "start 2", "health", "record").
  void fail(const std::string& key, std::string message, ErrorKind kind = ErrorKind::Other) {
    std::lock_guard l(mu_);
    failures_[key] = Error::make(std::move(message), kind);
  }
  // The operation blocks until released (or `max` passes).
  void stall(const std::string& key, std::chrono::milliseconds max = std::chrono::seconds(10)) {
    std::lock_guard l(mu_);
    stalls_[key] = max;
  }
  // Entering the operation first writes content into path.
  void tamperAt(const std::string& key, std::string path, std::string content) {
    std::lock_guard l(mu_);
    tampers_[key] = {std::move(path), std::move(content)};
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
      if (Error e = self->enter("replace " + std::filesystem::path(from).filename().string(),
                                "replace " + self->rel(from) + " " + self->rel(to))) {
        return e;
      }
      std::error_code ec;
      std::filesystem::rename(from, to, ec);
      return ec ? Error::make("rename: " + ec.message()) : Error();
    };
    o.verify = [self](const std::string& path, const std::string&) -> Error {
      // The content a download of the fake writes is its digest here.
      const std::string kind = path.find("velto-etl-service") != std::string::npos ? "service" : "manager";
      std::ifstream in(path, std::ios::binary);
      const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (content != "new " + kind) return Error::make("hash mismatch: expected new " + kind + ", got " + content);
      return {};
    };
    o.stopService = [self](const std::string& name, Clock::duration) {
      Error e = self->enter("stop", "stop " + name);
      if (!e) self->state_ = 1;
      return e;
    };
    o.startService = [self](const std::string& name, Clock::duration) {
      const int n = ++self->starts_;
      Error e = self->enter(n == 1 ? "start" : "start " + std::to_string(n), "start " + name);
      if (!e) self->state_ = 4;
      return e;
    };
    o.verifyServiceHealth = [self](const std::string& name, Clock::duration) {
      return self->enter("health", "health " + name);
    };
    o.serviceState = [self](const std::string& name) -> Result<std::uint32_t> {
      if (Error e = self->enter("state", "state " + name)) return e;
      return self->state_.load();
    };
    return o;
  }

  // The service's state as the fake's queries report it (running at first).
  void setState(std::uint32_t state) { state_ = state; }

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
    if (auto it = tampers_.find(key); it != tampers_.end()) {
      std::ofstream(it->second.first, std::ios::binary) << it->second.second;
    }
    if (auto it = stalls_.find(key); it != stalls_.end()) {
      cv_.wait_for(l, it->second, [&] { return released_; });
    }
    if (auto it = failures_.find(key); it != failures_.end()) return it->second;
    return {};
  }

  std::string root_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::map<std::string, Error> failures_;
  std::map<std::string, std::pair<std::string, std::string>> tampers_;
  std::map<std::string, std::chrono::milliseconds> stalls_;
  bool released_ = false;
  std::atomic<int> starts_{0};
  std::atomic<std::uint32_t> state_{4};
};

}  // namespace velto::testing

// A fresh directory per test, removed afterwards, and UTF-8 file helpers
// that work with non-ASCII names on Windows too.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/path.h"

namespace velto::testing {

inline std::filesystem::path fsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string readAll(const std::string& path) {
  std::ifstream in(fsPath(path), std::ios::binary);
  std::string content;
  char buf[4096];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) content.append(buf, static_cast<size_t>(in.gcount()));
  return content;
}

inline void writeAll(const std::string& path, const std::string& content) {
  std::ofstream out(fsPath(path), std::ios::binary | std::ios::trunc);
  out << content;
}

inline bool exists(const std::string& path) { return std::filesystem::exists(fsPath(path)); }

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> seq{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    dir_ = std::filesystem::temp_directory_path() / ("velto-plat-" + std::to_string(stamp) + "-" + std::to_string(++seq));
    std::filesystem::create_directories(dir_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string path() const {
    const auto u8 = dir_.u8string();
    return std::string(u8.begin(), u8.end());
  }
  std::string file(std::string_view name) const { return platform::joinPath({path(), name}); }

 private:
  std::filesystem::path dir_;
};

}  // namespace velto::testing

// The dev cloud (tools/devcloud) as a child process of the test binary, and a
// capture of the agent's log. Header-only so other modules' tests can use it.
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "platform/child_process.h"

// POSIX leaves this declaration to the program. Both spawns below pass environ on, so the child
// inherits the environment as it stands at that moment, including any change a ScopedEnv has in
// force.
extern char** environ;

namespace velto::testing {

namespace fs = std::filesystem;

inline fs::path sourceDir() {
  // An empty VELTO_SOURCE_DIR counts as unset. The fallback starts from this header's compile-time
  // path, tests/unit/cloud/devcloud_fixture.h, and strips the file name, cloud, unit and tests, so
  // moving the header to another depth breaks it.
  if (const char* dir = std::getenv("VELTO_SOURCE_DIR"); dir && *dir) return dir;
  return fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
}

inline fs::path makeTempDir(const std::string& prefix) {
  // mkdtemp overwrites the six X's in place, so it needs a writable buffer, and the same string
  // then holds the real path. Removing the directory is left to the caller.
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs /usr/bin/python3 tools/devcloud ARGS... and waits for it; returns its status.
inline int runDevcloudTool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/python3", (sourceDir() / "tools" / "devcloud").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  // These pointers lead into argv's own strings, so argv must not change or go away before the
  // spawn.
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, cargs[0], &fa, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, as a failed spawn does; a normal exit status lies between
  // 0 and 255 and cannot be mistaken for it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Owns a child process, the write end of the pipe on its stdin, and its temporary state directory.
// The origins and CA path are read once, when start() sees the ready file. Tests that go through
// instance() share one server, so whatever they configure or record there stays until reset().
class DevCloud {
 public:
  static constexpr const char* Token = "dev-token";

  // The dev cloud of this test binary, started on first use and stopped when
  // the binary ends (it also ends by itself when its stdin closes).
  static DevCloud& instance() {
    static DevCloud cloud;
    return cloud;
  }

  const std::string& httpsOrigin() const { return httpsOrigin_; }
  const std::string& httpOrigin() const { return httpOrigin_; }
  const std::string& caFile() const { return caFile_; }
  const fs::path& stateDir() const { return dir_; }

  void reset() { control("POST", "/_dev/reset"); }
  void addFault(const nlohmann::json& fault) { control("POST", "/_dev/faults", fault.dump()); }
  void setConfig(const nlohmann::json& patch) { control("POST", "/_dev/config", patch.dump()); }
  // The query is appended as it stands, so a caller must include the leading "?".
  nlohmann::json requests(const std::string& query = "") {
    return nlohmann::json::parse(control("GET", "/_dev/requests" + query));
  }
  std::string body(long long seq) { return control("GET", "/_dev/requests/" + std::to_string(seq) + "/body"); }
  nlohmann::json reports() { return nlohmann::json::parse(control("GET", "/_dev/reports")); }
  nlohmann::json uploads() { return nlohmann::json::parse(control("GET", "/_dev/uploads")); }

  // Sends a control request over plain HTTP with a bare curl handle (not the
  // client under test) and returns the answer body; throws unless 200.
  std::string control(const std::string& method, const std::string& path, const std::string& body = "") {
    CURL* h = curl_easy_init();
    std::string out;
    curl_easy_setopt(h, CURLOPT_URL, (httpOrigin_ + path).c_str());
    // CUSTOMREQUEST sets only the method word. It is needed even with a body, because POSTFIELDS
    // alone would send a POST.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!body.empty()) {
      // libcurl keeps only a pointer to POSTFIELDS data, unlike the URL, which it copies; body
      // outlives the transfer here because it is the caller's argument.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    // The unary plus turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs. Returning any count other than s * n would make libcurl abort the
    // transfer.
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(d, s * n);
      return s * n;
    });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
    const CURLcode rc = curl_easy_perform(h);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_cleanup(h);
    // If no response arrived, code is still 0, so the exception text tells a failed connection
    // from an HTTP error.
    if (rc != CURLE_OK || code != 200) {
      throw std::runtime_error("devcloud control " + method + " " + path + " failed: " + std::to_string(code) + " " +
                               out);
    }
    return out;
  }

  // A dev cloud of its own, started with further arguments (--cert-dir, say).
  explicit DevCloud(const std::vector<std::string>& args) { start(args); }
  // A copy would close the same descriptor, end the same child and delete the same directory a
  // second time.
  DevCloud(const DevCloud&) = delete;
  DevCloud& operator=(const DevCloud&) = delete;

  ~DevCloud() {
    // Closing the pipe first gives the child end of input on its watched stdin. The directory goes
    // last because the child's state and log live in it, and the error_code overload keeps a
    // failed removal from throwing out of the destructor.
    if (stdinFd_ >= 0) close(stdinFd_);
    endChild(pid_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  DevCloud() { start({}); }

  void start(const std::vector<std::string>& args) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    dir_ = makeTempDir("velto-devcloud");
    const fs::path ready = dir_ / "ready.json";
    std::vector<std::string> argv{"/usr/bin/python3", (sourceDir() / "tools" / "devcloud").string(),
                                  "--state-dir", dir_.string(), "--ready-file", ready.string(), "--watch-stdin"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs;
    for (auto& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);

    int fds[2];
    // Without O_CLOEXEC the child would inherit the write end too and so never see its stdin
    // close. The copy that dup2 makes on descriptor 0 does not carry the flag, so the read end
    // survives the exec.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    const std::string logPath = (dir_ / "devcloud.log").string();
    posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in order: stderr copies descriptor 1 only after that points to the log, so
    // startup errors end up in the text that the exceptions below quote.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const int rc = posix_spawn(&pid_, cargs[0], &fa, nullptr, cargs.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[0]);
    stdinFd_ = fds[1];
    if (rc != 0) throw std::runtime_error("cannot start devcloud");

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(ready)) {
      int status = 0;
      // WNOHANG lets the loop notice an early exit at once instead of waiting out the 30 seconds.
      // The call also reaps the child, so the pid is dropped, as the system may reuse it.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("devcloud exited: " + readFile(logPath));
      }
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("devcloud not ready: " + readFile(logPath));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto info = nlohmann::json::parse(readFile(ready));
    httpsOrigin_ = info.at("https_origin").get<std::string>();
    httpOrigin_ = info.at("http_origin").get<std::string>();
    caFile_ = info.at("ca").get<std::string>();
  }

  fs::path dir_;
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  std::string httpsOrigin_;
  std::string httpOrigin_;
  std::string caFile_;
};

// Collects the agent's log lines (without their date and time) while alive.
class LogCapture {
 public:
  LogCapture() {
    // The sink holds this object's address, which is why the class cannot be copied and must clear
    // the sink before it dies.
    log::setSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // The first 20 characters are the time prefix: a 25-character line keeps its last 5, while
      // one of 20 or fewer is kept whole. Dropping the final newline lets tests compare plain
      // text.
      std::string l(line.size() > 20 ? line.substr(20) : line);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      lines_.push_back(std::move(l));
    });
  }
  // Installs an empty sink, not the one that was there before, so captures do not nest.
  ~LogCapture() { log::setSink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    // Returns a copy made under the lock, since other threads may log while the caller reads.
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string all() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Sets (or with nullptr unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      // The value is copied because setenv may invalidate the pointer from getenv. had_ tells a
      // variable that was set but empty from one that was not set.
      old_ = old;
      had_ = true;
    }
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Objects in one scope are destroyed in reverse order, so two on the same variable still bring
  // back the outermost value.
  ~ScopedEnv() {
    if (had_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

}  // namespace velto::testing

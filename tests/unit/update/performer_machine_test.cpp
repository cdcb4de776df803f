// The performer on a machine that behaves like the ones it ships to: the
// install folder and the data folder are mounts of their own (a rename
// between them fails), the running executable refuses to be written, and the
// service runs whatever executable is installed when it starts and takes
// several polls to stop. The service control and the file replacement are
// the install module's own; only the machine underneath is a stand-in.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "crash/crash_history.h"
#include "install/files.h"
#include "install/service_control.h"
#include "platform/files.h"
#include "platform/temp_dir.h"
#include "update/performer.h"

namespace velto {
namespace {

using namespace std::chrono_literals;
using testing::exists;
using testing::readAll;
using testing::writeAll;
namespace svc = platform::service;

// What a program does when the service starts it, by its content.
const std::string kOld = "old service";
const std::string kNew = "new service";
const std::string kHangs = "new service that hangs while starting";
const std::string kFails = "new service that fails at once";

class Machine {
 public:
  Machine() {
    std::filesystem::create_directories(dir.file("opt/velto-etl"));
    std::filesystem::create_directories(dir.file("var/velto-etl/staging"));
    std::filesystem::create_directories(dir.file("var/velto-etl/backup"));
    writeAll(exe(), kOld);
    writeAll(dir.file("opt/velto-etl/" + std::string(kManagerExeName)), "old manager");
  }

  std::string exe() const { return dir.file("opt/velto-etl/" + std::string(kServiceExeName)); }
  std::string data() const { return dir.file("var/velto-etl"); }

  // The stop takes this many queries in stop pending; -1: it never ends.
  int stopPolls = 3;
  bool backupFails = false;
  bool recordFails = false;
  // The operation at which the performer's process is killed ("" for none),
  // after writing half of what it writes.
  std::string killAt;

  // What the service runs: the content of the executable it started, or ""
  // while it is not running.
  std::string running() {
    std::lock_guard l(mu_);
    return state_ == svc::StateRunning ? running_ : "";
  }

  install::Ops ops() {
    install::Ops o;
    o.download = [this](const std::string& url, const std::string& dest, const std::string&) -> Error {
      const std::string tmp = dest + ".tmp";
      if (Error e = write("download", tmp, releases.at(url))) return e;
      return move(tmp, dest);
    };
    o.replace = [this](const std::string& from, const std::string& to) {
      install::ReplaceOptions r;
      r.retryDelay = 1ms;
      r.move = [this](const std::string& a, const std::string& b) {
        die("move " + std::filesystem::path(a).filename().string(), "", "");
        return move(a, b);
      };
      return install::atomicReplace(from, to, r);
    };
    o.copy = [this](const std::string& from, const std::string& to) -> Error {
      if (to == exe() && !stopped()) return Error::make("open " + to + ": text file busy");
      const bool backup = to.find("/backup/") != std::string::npos;
      if (backup && backupFails) return Error::make("write " + to + ": no space left on device");
      return write(backup ? "copy backup" : "copy " + std::filesystem::path(to).extension().string(), to, readAll(from));
    };
    o.verify = [](const std::string& path, const std::string& hash) { return install::verifyFileHash(path, hash); };
    o.stopService = [this](const std::string& name, Clock::duration limit) {
      die("stop", "", "");
      return install::stopWindowsService(name, limit, control());
    };
    o.startService = [this](const std::string& name, Clock::duration limit) {
      die("start", "", "");
      return install::startWindowsService(name, limit, control());
    };
    o.verifyServiceHealth = [this](const std::string& name, Clock::duration limit) {
      return install::verifyServiceHealth(name, limit, control());
    };
    o.serviceState = [this](const std::string& name) { return install::queryServiceState(name, control()); };
    return o;
  }

  Error record(const std::string& backup) {
    die("record", "", "");
    if (recordFails) return Error::make("failed to write crash history: no space left on device");
    CrashOptions c;
    c.historyPath = crashHistoryPathIn(data());
    return recordUpdateForCrashDetection(backup, c);
  }

  std::map<std::string, std::string> releases;
  testing::TempDir dir;

 private:
  // Each folder is a mount of its own, as under systemd's sandbox.
  std::string mountOf(const std::string& path) const {
    return path.starts_with(dir.file("opt")) ? "opt" : path.starts_with(dir.file("var")) ? "var" : "other";
  }

  Error move(const std::string& from, const std::string& to) {
    if (mountOf(from) != mountOf(to)) return Error::make("rename " + from + " " + to + ": invalid cross-device link");
    return platform::replaceFile(from, to);
  }

  Error write(const std::string& key, const std::string& path, const std::string& content) {
    die(key, path, content.substr(0, content.size() / 2));
    writeAll(path, content);
    return {};
  }

  // The performer's process ends here, as a kill would end it.
  void die(const std::string& key, const std::string& path, const std::string& partial) {
    if (key != killAt) return;
    if (!path.empty()) writeAll(path, partial);
    ::_exit(137);
  }

  bool stopped() {
    std::lock_guard l(mu_);
    return state_ == svc::StateStopped;
  }

  // The service as the service manager reports it.
  class Service final : public svc::ServiceHandle {
   public:
    explicit Service(Machine* m) : m_(m) {}
    Result<std::uint32_t> queryState() override {
      std::lock_guard l(m_->mu_);
      if (m_->state_ == svc::StateStopPending && m_->stopLeft_ > 0 && --m_->stopLeft_ == 0) {
        m_->state_ = svc::StateStopped;
      }
      if (m_->state_ == svc::StateStartPending && m_->running_ != kHangs) {
        m_->state_ = m_->running_ == kFails ? svc::StateStopped : svc::StateRunning;
      }
      return m_->state_;
    }
    Error stop() override {
      std::lock_guard l(m_->mu_);
      if (m_->state_ == svc::StateStopped) return Error::make("The service has not been started.");
      m_->state_ = svc::StateStopPending;
      m_->stopLeft_ = m_->stopPolls;
      return {};
    }
    Error start() override {
      std::lock_guard l(m_->mu_);
      if (m_->state_ != svc::StateStopped) return Error::make("An instance of the service is already running.");
      m_->running_ = readAll(m_->exe());
      m_->state_ = svc::StateStartPending;
      return {};
    }

   private:
    Machine* m_;
  };

  class Manager final : public svc::ServiceManager {
   public:
    explicit Manager(Machine* m) : m_(m) {}
    Result<std::unique_ptr<svc::ServiceHandle>> openService(const std::string&) override {
      return std::unique_ptr<svc::ServiceHandle>(std::make_unique<Service>(m_));
    }

   private:
    Machine* m_;
  };

  install::ServiceControlOptions control() {
    install::ServiceControlOptions c;
    c.statePollInterval = 1ms;
    c.healthPollInterval = 1ms;
    c.connect = [this]() -> Result<std::unique_ptr<svc::ServiceManager>> {
      return std::unique_ptr<svc::ServiceManager>(std::make_unique<Manager>(this));
    };
    return c;
  }

  std::mutex mu_;
  std::uint32_t state_ = svc::StateRunning;
  std::string running_ = kOld;
  int stopLeft_ = 0;
};

std::string digestOf(Machine& m, const std::string& content) {
  const std::string f = m.dir.file("digest-input");
  writeAll(f, content);
  auto hash = install::calculateFileHash(f);
  EXPECT_TRUE(hash);
  return hash ? *hash : std::string();
}

// Runs the performer for a release whose service executable is `release`.
Error update(Machine& m, const std::string& release) {
  m.releases["https://u/s"] = release;
  UpdateConfig config;
  config.JobID = "job-1";
  config.Manifest.Version = "0.2.0";
  config.Manifest.Files.emplace();
  (*config.Manifest.Files)["service"] = {std::string(kServiceExeName), "https://u/s", digestOf(m, release)};
  config.RollbackOnFailure = true;
  config.StagingDir = platform::joinPath({m.data(), "staging"});
  config.BackupDir = platform::joinPath({m.data(), "backup"});
  config.StateFile = platform::joinPath({m.data(), "update-state.json"});
  config.ServiceExePath = m.exe();
  config.ManagerExePath = platform::joinPath({platform::dirOf(m.exe()), kManagerExeName});
  const std::string handOver = platform::joinPath({config.StagingDir, "update-config-job-1.json"});
  writeAll(handOver, *encodeUpdateConfig(config));

  PerformerOptions o;
  o.ops = m.ops();
  o.serviceName = [] { return std::string("VeltoETL-Gateway"); };
  o.waitForParent = [](Clock::duration) { return Error(); };
  o.recordUpdate = [&m](const std::string& backup) { return m.record(backup); };
  o.version = "0.1.0";
  o.stopTimeout = 2s;
  o.startTimeout = 200ms;
  o.healthTimeout = 200ms;
  return performUpdate(handOver, o);
}

TEST(PerformerOnARealisticMachine, TheServiceRunsAWholeProgramAtTheEnd) {
  // The agent's own stop reports its jobs first, for up to its own limit.
  EXPECT_GT(PerformerOptions{}.stopTimeout, serviceStopWaitLimit);
  struct Row {
    const char* name;
    std::function<void(Machine&)> arrange;
    std::string release;
    std::string error;  // the start of the run's error; "" for success
    std::string runs;   // what the service runs at the end
  };
  const Row rows[] = {
      // The download is written beside the executable: no rename crosses mounts.
      {"install and data folders on mounts of their own", {}, kNew, "", kNew},
      {"a stop that takes many polls is waited for", [](Machine& m) { m.stopPolls = 50; }, kNew, "",
       kNew},
      {"a stop that never completes: nothing replaced, the old program runs on",
       [](Machine& m) { m.stopPolls = -1; }, kNew, "failed to stop service: ", ""},
      {"the new executable hangs while starting: stopped, rolled back, the old one runs", {}, kHangs,
       "failed to start service after update: ", kOld},
      {"the new executable fails at once: rolled back", {}, kFails, "failed to start service after update: ", kOld},
      {"the backup fails: nothing replaced", [](Machine& m) { m.backupFails = true; }, kNew,
       "failed to backup service executable: ", kOld},
      {"the crash record fails: nothing replaced", [](Machine& m) { m.recordFails = true; }, kNew,
       "failed to record update for crash detection: ", kOld},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Machine m;
    if (r.arrange) r.arrange(m);
    Error err = update(m, r.release);
    EXPECT_EQ(err.message().substr(0, r.error.size()), r.error) << err.message();
    EXPECT_EQ(static_cast<bool>(err), !r.error.empty()) << err.message();
    if (m.stopPolls >= 0) {
      EXPECT_EQ(m.running(), r.runs);
      EXPECT_EQ(readAll(m.exe()), r.runs);
    } else {
      // Still stopping: the start waits for the stop, which never ends; the
      // installation is as it was.
      EXPECT_EQ(readAll(m.exe()), kOld);
    }
    for (const char* left : {".new", ".new.tmp", ".rollback"}) EXPECT_FALSE(exists(m.exe() + left)) << left;
  }
}

// The performer's process killed at each step: what is installed is always
// one whole program, and a new one comes with a backup of the old one that
// the crash-loop rollback can restore.
TEST(PerformerOnARealisticMachine, AKillAtAnyStepLeavesAWholeProgram) {
  const std::pair<const char*, std::string> steps[] = {
      {"download", kNew}, {"stop", kNew},        {"copy backup", kNew}, {"record", kNew},
      {"move velto-etl-service", kNew},          {"start", kNew},
      // The new program fails to start: killed while the backup is copied back.
      {"copy .rollback", kFails},
  };
  for (const auto& [step, release] : steps) {
    SCOPED_TRACE(step);
    Machine m;
    m.killAt = step;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)update(m, release);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 137) << "the run never reached " << step;
    const std::string installed = readAll(m.exe());
    EXPECT_TRUE(installed == kOld || installed == release) << installed;
    if (installed != kOld) {
      auto h = loadCrashHistory(crashHistoryPathIn(m.data()));
      ASSERT_TRUE(h);
      EXPECT_EQ(readAll(h->BackupPath), kOld);
    }
  }
}

}  // namespace
}  // namespace velto

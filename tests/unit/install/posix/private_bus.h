// A private D-Bus message bus (dbus-daemon with its own configuration, on a
// socket in a temporary folder) and, on it, a scripted stand-in for systemd's
// manager: org.freedesktop.systemd1 with the Manager's LoadUnit, StartUnit
// and StopUnit, the units' LoadState and ActiveState and the services'
// ExecMainPID and ExecMainStatus, served by sd-bus on a thread of the test
// process.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/temp_dir.h"

namespace velto::testing {

// Starts a dbus-daemon child on a socket in a temporary folder and serves on it a fake systemd
// whose answers a test scripts. PrivateBus forks the daemon, waits until it prints its address,
// and ends it when destroyed. FakeSystemd holds one connection, served by its own thread; the
// callbacks on that thread share the unit table and the call log with the test thread under one
// mutex. A test scripts a unit with setUnit(), client calls move it through its queued states, and
// calls() returns what was asked, in order.
class PrivateBus {
 public:
  PrivateBus() {
    const std::string socket = dir_.file("bus");
    const std::string config = dir_.file("bus.conf");
    // The temporary stream is closed at the end of this statement, so the whole configuration is
    // on disk before the daemon is forked. The open policy lets the test's own user claim
    // systemd's name.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>velto-test</type>\n"
                             "  <listen>unix:path="
                          << socket
                          << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow user=\"*\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "    <allow send_destination=\"*\"/>\n"
                             "    <allow receive_sender=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    const std::string logPath = dir_.file("bus.log");
    int fds[2];
    // The daemon writes its address into this pipe, which the child sees as descriptor 3.
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
      ::close(fds[0]);
      ::dup2(fds[1], 3);
      // The daemon's output goes to a file so that a failed start can quote it in the exception.
      const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(log, 1);
      ::dup2(log, 2);
      const std::string arg = "--config-file=" + config;
      ::execl("/usr/bin/dbus-daemon", "dbus-daemon", arg.c_str(), "--nofork", "--nopidfile", "--print-address=3",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The address is printed once the bus takes connections.
    std::string printed;
    // Stays something other than a newline if the wait times out or the daemon exits early, which
    // is how failure is told below.
    char c = 0;
    // The 30 s limit applies to each byte. The parent has closed its write end by now, so a daemon
    // that dies ends the read instead of leaving it to wait.
    pollfd ready{fds[0], POLLIN, 0};
    while (::poll(&ready, 1, 30000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') printed.push_back(c);
    ::close(fds[0]);
    // A constructor that throws gets no destructor call, so the child must be ended here.
    if (c != '\n') {
      endChild(pid_);
      pid_ = -1;
      throw std::runtime_error("dbus-daemon did not start (or did not print its address for 30 s): " + readAll(logPath));
    }
    // The printed line serves only as the sign of readiness; the address is built from the socket
    // path in the configuration.
    address_ = "unix:path=" + socket;
  }
  ~PrivateBus() { endChild(pid_); }
  // A copy would end the same child a second time.
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }

  // A new connection of the test's own to this bus.
  sd_bus* connect() const {
    // The caller owns the returned connection and must close and unref it.
    sd_bus* bus = nullptr;
    // Marking it as a bus client makes sd-bus register with the daemon on start, which is what
    // gives the connection its unique name.
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address_.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0) {
      // Also right when sd_bus_new itself failed, as unref accepts null.
      sd_bus_unref(bus);
      throw std::runtime_error("cannot connect to the private bus");
    }
    return bus;
  }

  // The unique names on the bus: one per connection, the bus driver aside.
  std::vector<std::string> connections() const {
    sd_bus* bus = connect();
    sd_bus_message* reply = nullptr;
    std::vector<std::string> out;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                           nullptr, &reply, "") >= 0) {
      char** names = nullptr;
      if (sd_bus_message_read_strv(reply, &names) >= 0 && names) {
        for (char** n = names; *n; ++n) {
          // Unique names begin with a colon, such as ":1.5"; well-known names such as
          // "org.freedesktop.systemd1" are passed over.
          if ((*n)[0] == ':') out.emplace_back(*n);
          // sd-bus allocates each string and the array separately, and both belong to the caller.
          free(*n);
        }
        free(names);
      }
    }
    sd_bus_message_unref(reply);
    const char* self = nullptr;
    // Copied into a string because the pointer belongs to the connection closed on the next line.
    std::string me = sd_bus_get_unique_name(bus, &self) >= 0 ? self : "";
    sd_bus_flush_close_unref(bus);
    // The connection used for asking is itself in the list and would make two snapshots differ.
    std::erase(out, me);
    return out;
  }

 private:
  // Declared first and so destroyed last, after the destructor body has ended the daemon that uses
  // the folder.
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

class FakeSystemd {
 public:
  struct Unit {
    std::string loadState = "loaded";
    // Each read of ActiveState takes the next; the last one stays.
    std::deque<std::string> active{"inactive"};
    // Takes the place of active on StopUnit: the first read then gives "deactivating", the second
    // and later ones "inactive".
    std::deque<std::string> afterStop{"deactivating", "inactive"};
    std::deque<std::string> afterStart{"activating", "active"};
    // A D-Bus error name and message for StartUnit / StopUnit.
    std::string failName;
    // Used only when failName is set; an empty failName means the job is accepted.
    std::string failMessage;
    // The service's main process: what a start makes it, and how it ended.
    std::uint32_t execMainPid = 0;
    // Becomes execMainPid on an accepted StartUnit; a stop leaves execMainPid as it is.
    std::uint32_t pidAfterStart = 0;
    std::int32_t execMainStatus = 0;
    // Called on StartUnit, as systemd would run the unit then.
    std::function<void()> onStart;
  };

  // The objects are registered before the name is requested, so a client that finds the name also
  // finds them. The thread starts last, when setup no longer touches the connection.
  explicit FakeSystemd(const PrivateBus& bus) : bus_(bus.connect()) {
    if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                                 kManager, this) < 0 ||
        sd_bus_add_fallback_vtable(bus_, nullptr, kUnitPrefix, "org.freedesktop.systemd1.Unit", kUnit, findUnit,
                                   this) < 0 ||
        sd_bus_add_fallback_vtable(bus_, nullptr, kUnitPrefix, "org.freedesktop.systemd1.Service", kService, findUnit,
                                   this) < 0 ||
        sd_bus_request_name(bus_, "org.freedesktop.systemd1", 0) < 0) {
      sd_bus_flush_close_unref(bus_);
      throw std::runtime_error("cannot serve the systemd stand-in");
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        const int r = sd_bus_process(bus_, nullptr);
        // A positive result means something was handled and more may be queued, so the loop waits
        // only once there is nothing left.
        if (r > 0) continue;
        if (r < 0) break;
        // The time is in microseconds: waking every 20 ms bounds how long the destructor waits for
        // the thread to see stop_.
        sd_bus_wait(bus_, 20000);
      }
    });
  }
  ~FakeSystemd() {
    stop_ = true;
    // The thread must be gone before the connection is closed, as an sd-bus connection may not be
    // used from two threads at once.
    thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  FakeSystemd(const FakeSystemd&) = delete;
  FakeSystemd& operator=(const FakeSystemd&) = delete;

  void setUnit(const std::string& name, Unit u) {
    std::lock_guard lock(mu_);
    // Replaces the whole unit, so states already read from the old queue no longer count; the call
    // log is kept.
    units_[name] = std::move(u);
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  static constexpr const char* kUnitPrefix = "/org/freedesktop/systemd1/unit";

  static FakeSystemd* self(void* userdata) { return static_cast<FakeSystemd*>(userdata); }

  // As systemd: a unit name it has no file for still loads, as "not-found".
  Unit& unitLocked(const std::string& name) {
    // The caller holds mu_. An unknown name is also stored, so that findUnit() afterwards accepts
    // its path and LoadState can be read.
    auto it = units_.find(name);
    if (it == units_.end()) {
      Unit missing;
      missing.loadState = "not-found";
      it = units_.emplace(name, std::move(missing)).first;
    }
    return it->second;
  }

  static int replyPath(sd_bus_message* m, const char* prefix, const std::string& id) {
    char* path = nullptr;
    // Escapes what an object path cannot hold: "VeltoETL-Gateway.service" ends the path as
    // "VeltoETL_2dGateway_2eservice". The path functions below decode it again.
    int r = sd_bus_path_encode(prefix, id.c_str(), &path);
    if (r < 0) return r;
    r = sd_bus_reply_method_return(m, "o", path);
    free(path);
    return r;
  }

  static int loadUnit(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "s", &name);
    if (r < 0) return r;
    FakeSystemd* s = self(userdata);
    {
      std::lock_guard lock(s->mu_);
      s->calls_.push_back(std::string("LoadUnit ") + name);
      s->unitLocked(name);
    }
    return replyPath(m, kUnitPrefix, name);
  }

  // Common body of StartUnit and StopUnit. It holds mu_ throughout, so the log entry and the state
  // change appear together.
  static int job(sd_bus_message* m, void* userdata, sd_bus_error* error, const char* method, bool start) {
    const char* name = nullptr;
    const char* mode = nullptr;
    int r = sd_bus_message_read(m, "ss", &name, &mode);
    if (r < 0) return r;
    FakeSystemd* s = self(userdata);
    std::lock_guard lock(s->mu_);
    // Recorded before the checks, so refused jobs show up in calls() too.
    s->calls_.push_back(std::string(method) + " " + name + " " + mode);
    Unit& u = s->unitLocked(name);
    if (u.loadState == "not-found") {
      // Returns a negative code, on which sd-bus answers the caller with this error instead of a
      // path.
      return sd_bus_error_setf(error, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not found.", name);
    }
    if (!u.failName.empty()) return sd_bus_error_set(error, u.failName.c_str(), u.failMessage.c_str());
    // Copied, not moved, so the same unit can be started and stopped again.
    u.active = start ? u.afterStart : u.afterStop;
    if (start) u.execMainPid = u.pidAfterStart;
    // Runs on the bus thread with mu_ held, so the callback must not call setUnit() or calls(),
    // which would deadlock.
    if (start && u.onStart) u.onStart();
    // Numbered from 1, so that each accepted job has a path of its own.
    return replyPath(m, "/org/freedesktop/systemd1/job", std::to_string(++s->jobs_));
  }
  static int startUnit(sd_bus_message* m, void* u, sd_bus_error* e) { return job(m, u, e, "StartUnit", true); }
  static int stopUnit(sd_bus_message* m, void* u, sd_bus_error* e) { return job(m, u, e, "StopUnit", false); }

  // Tells sd-bus whether a path below the prefix is an object: 1 for yes, 0 for no.
  static int findUnit(sd_bus*, const char* path, const char*, void* userdata, void** found, sd_bus_error*) {
    char* name = nullptr;
    if (sd_bus_path_decode(path, kUnitPrefix, &name) <= 0 || !name) return 0;
    FakeSystemd* s = self(userdata);
    std::lock_guard lock(s->mu_);
    // Looks without inserting, unlike unitLocked(), so probing a path does not create a unit.
    const bool known = s->units_.count(name) > 0;
    free(name);
    if (!known) return 0;
    *found = userdata;
    return 1;
  }

  static int property(sd_bus*, const char* path, const char*, const char* prop, sd_bus_message* reply, void* userdata,
                      sd_bus_error*) {
    char* raw = nullptr;
    if (sd_bus_path_decode(path, kUnitPrefix, &raw) <= 0 || !raw) return -ENOENT;
    const std::string name(raw);
    free(raw);
    FakeSystemd* s = self(userdata);
    std::string value;
    {
      std::lock_guard lock(s->mu_);
      s->calls_.push_back("Get " + name + " " + prop);
      Unit& u = s->unitLocked(name);
      if (std::string(prop) == "LoadState") {
        value = u.loadState;
      } else {
        // active must hold at least one state. With "activating", "active" queued, three reads
        // give "activating", "active", "active".
        value = u.active.front();
        if (u.active.size() > 1) u.active.pop_front();
      }
    }
    return sd_bus_message_append(reply, "s", value.c_str());
  }

  static int serviceProperty(sd_bus*, const char* path, const char*, const char* prop, sd_bus_message* reply,
                             void* userdata, sd_bus_error*) {
    char* raw = nullptr;
    if (sd_bus_path_decode(path, kUnitPrefix, &raw) <= 0 || !raw) return -ENOENT;
    const std::string name(raw);
    free(raw);
    FakeSystemd* s = self(userdata);
    std::lock_guard lock(s->mu_);
    s->calls_.push_back("Get " + name + " " + prop);
    Unit& u = s->unitLocked(name);
    // The type letter must match both the field's width and sign and the type declared in
    // kService.
    if (std::string(prop) == "ExecMainPID") return sd_bus_message_append(reply, "u", u.execMainPid);
    return sd_bus_message_append(reply, "i", u.execMainStatus);
  }

  // The signatures promise a name in, or a name and a mode, and an object path out. The
  // unprivileged flag lets an ordinary user call the methods.
  static constexpr sd_bus_vtable kManager[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("LoadUnit", "s", "o", loadUnit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("StartUnit", "ss", "o", startUnit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("StopUnit", "ss", "o", stopUnit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };
  static constexpr sd_bus_vtable kUnit[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("LoadState", "s", property, 0, 0),
      SD_BUS_PROPERTY("ActiveState", "s", property, 0, 0),
      SD_BUS_VTABLE_END,
  };
  static constexpr sd_bus_vtable kService[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("ExecMainPID", "u", serviceProperty, 0, 0),
      SD_BUS_PROPERTY("ExecMainStatus", "i", serviceProperty, 0, 0),
      SD_BUS_VTABLE_END,
  };

  sd_bus* bus_;
  // Started in the constructor's body, when the members declared after it are already initialised.
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::map<std::string, Unit> units_;
  std::vector<std::string> calls_;
  unsigned jobs_ = 0;
};

}  // namespace velto::testing

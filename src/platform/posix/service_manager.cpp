// systemd as the service manager, over D-Bus with sd-bus. Each connection is
// its own (not the process's shared default bus) and is used by one thread.
#include "platform/service_manager.h"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <string_view>

#include "platform/posix/errno_error.h"

namespace velto::platform::service {
namespace {

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";

struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
  // The bus error's own message where there is one, else the errno text.
  Error toError(int r) const {
    if (e.message && *e.message) return Error::make(e.message);
    return posix::errnoError(-r);
  }
};

struct Message {
  sd_bus_message* m = nullptr;
  ~Message() { sd_bus_message_unref(m); }
};

// The state values for systemd's ActiveState of a unit.
Result<std::uint32_t> stateOf(std::string_view active) {
  if (active == "active" || active == "reloading") return StateRunning;
  if (active == "activating") return StateStartPending;
  if (active == "deactivating") return StateStopPending;
  if (active == "inactive" || active == "failed") return StateStopped;
  return Error::make(fmt::format("unknown unit state \"{}\"", active));
}

Result<std::string> getStringProperty(sd_bus* bus, const std::string& path, const char* name) {
  BusError err;
  char* value = nullptr;
  const int r = sd_bus_get_property_string(bus, kSystemd, path.c_str(), kUnitInterface, name, &err.e, &value);
  if (r < 0) return err.toError(r);
  std::string out(value ? value : "");
  std::free(value);
  return out;
}

class UnitHandle final : public ServiceHandle {
 public:
  UnitHandle(sd_bus* bus, std::string unit, std::string path) : bus_(bus), unit_(std::move(unit)), path_(std::move(path)) {}

  Result<std::uint32_t> queryState() override {
    auto active = getStringProperty(bus_, path_, "ActiveState");
    if (!active) return active.error();
    return stateOf(*active);
  }

  Error stop() override { return job("StopUnit"); }
  Error start() override { return job("StartUnit"); }

 private:
  // Queues a job for the unit; "replace" takes the place of a conflicting
  // job already queued, as systemctl does.
  Error job(const char* method) {
    BusError err;
    Message reply;
    const int r = sd_bus_call_method(bus_, kSystemd, kManagerPath, kManagerInterface, method, &err.e, &reply.m, "ss",
                                     unit_.c_str(), "replace");
    if (r < 0) return err.toError(r);
    return {};
  }

  sd_bus* bus_;  // the manager's connection, which outlives this handle
  std::string unit_;
  std::string path_;
};

class Systemd final : public ServiceManager {
 public:
  explicit Systemd(sd_bus* bus) : bus_(bus) {}
  ~Systemd() override { sd_bus_flush_close_unref(bus_); }
  Systemd(const Systemd&) = delete;
  Systemd& operator=(const Systemd&) = delete;

  Result<std::unique_ptr<ServiceHandle>> openService(const std::string& name) override {
    const std::string unit = name + ".service";
    // LoadUnit, unlike GetUnit, also finds a unit that systemd has not loaded
    // (an inactive one it has let go of); anyone may call it.
    BusError err;
    Message reply;
    int r = sd_bus_call_method(bus_, kSystemd, kManagerPath, kManagerInterface, "LoadUnit", &err.e, &reply.m, "s",
                               unit.c_str());
    if (r < 0) return err.toError(r);
    const char* path = nullptr;
    r = sd_bus_message_read(reply.m, "o", &path);
    if (r < 0) return posix::errnoError(-r);
    const std::string unitPath(path);
    // A unit without a file still loads, as "not-found".
    auto load = getStringProperty(bus_, unitPath, "LoadState");
    if (!load) return load.error();
    if (*load == "not-found") return Error::make(fmt::format("Unit {} not found.", unit), ErrorKind::NotFound);
    return std::unique_ptr<ServiceHandle>(std::make_unique<UnitHandle>(bus_, unit, unitPath));
  }

 private:
  sd_bus* bus_;
};

std::string systemBusAddress() {
  const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  return env && *env ? env : "unix:path=/run/dbus/system_bus_socket";
}

}  // namespace

Result<std::unique_ptr<ServiceManager>> connectServiceManager(Access) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) {
    return Error::make(fmt::format("cannot reach the system bus ({}): {}", systemBusAddress(), posix::errnoText(-r)));
  }
  auto manager = std::make_unique<Systemd>(bus);
  // A bus without systemd on it (a container, a system without systemd) would
  // otherwise only show up as odd failures of the calls that follow.
  BusError err;
  Message reply;
  r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                         &err.e, &reply.m, "s", kSystemd);
  if (r < 0) {
    return Error::make(
        fmt::format("systemd does not answer on the system bus ({}): {}", systemBusAddress(), err.toError(r).message()));
  }
  return std::unique_ptr<ServiceManager>(std::move(manager));
}

}  // namespace velto::platform::service

"""A stand-in for systemd's manager on a private D-Bus bus, for the update's
end-to-end test: it runs the agent's service and the update performer's
template unit as real processes and answers what the agent asks over D-Bus
(LoadUnit, StartUnit, StopUnit; LoadState, ActiveState,
ExecMainPID, ExecMainStatus). Only what the agent uses is here.

    python3 systemd_standin.py CONFIG.json

CONFIG: {"bus": ADDRESS, "calls": FILE, "env": {...},
         "service": {"name": "VeltoETL-Gateway.service", "exec": [...], "cwd": DIR,
                     "log": FILE, "restart_sec": 0.3},
         "template": {"file": velto-etl-update@.service, "paths": {"/opt/velto-etl": DIR, ...},
                      "journal": FILE}}

A unit's output goes to the journal file unless the unit appends it to a
file of its own (StandardOutput=append:), read like its EnvironmentFile= as
systemd does, before the program runs.

The service is started at once. Writing "restart" or "quit" to stdin
controls it from the test; each D-Bus call is appended to the calls file.
"""

import json
import os
import re
import signal
import subprocess
import sys
import threading

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

MANAGER = "org.freedesktop.systemd1.Manager"
UNIT = "org.freedesktop.systemd1.Unit"
SERVICE = "org.freedesktop.systemd1.Service"
PROPS = "org.freedesktop.DBus.Properties"


def bus_path(name):
    # sd_bus_path_encode: [A-Za-z0-9] as is, everything else as _xx.
    out = "".join(c if c.isalnum() and c.isascii() else "_%02x" % ord(c) for c in name)
    return "/org/freedesktop/systemd1/unit/" + out


class Unit(dbus.service.Object):
    def __init__(self, manager, name, spec):
        self.manager = manager
        self.name = name
        self.spec = spec  # None: no such unit
        self.state = "inactive"
        self.pid = 0
        self.status = 0
        self.proc = None
        self.stopping = False
        self.start_after_stop = False
        super().__init__(manager.conn, bus_path(name))

    # -- life ------------------------------------------------------------------

    def start(self):
        if self.proc is not None:
            return
        spec = self.spec
        env = dict(self.manager.env)
        env["INVOCATION_ID"] = os.urandom(16).hex()
        for path in spec.get("env_files", []):
            if os.path.exists(path):
                for line in open(path):
                    if "=" in line:
                        k, v = line.rstrip("\n").split("=", 1)
                        env[k] = v
        out = open(spec["log"], "ab")
        try:
            self.proc = subprocess.Popen(spec["exec"], cwd=spec.get("cwd"), env=env, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        except OSError:
            self.state = "failed"
            return
        finally:
            out.close()
        self.pid = self.proc.pid
        self.stopping = False
        self.state = "active"
        GLib.child_watch_add(GLib.PRIORITY_DEFAULT, self.pid, self.exited)

    def restart_now(self):
        if self.proc is None:
            self.start()
            return
        self.start_after_stop = True
        self.stop()

    def stop(self):
        if self.proc is None:
            return
        self.stopping = True
        self.state = "deactivating"
        os.kill(self.pid, signal.SIGTERM)  # not Popen.send_signal: it may reap the child first

    def exited(self, pid, wait_status):
        self.proc = None
        self.status = os.waitstatus_to_exitcode(wait_status) if hasattr(os, "waitstatus_to_exitcode") else wait_status
        self.state = "inactive" if self.status == 0 or self.stopping else "failed"
        if self.start_after_stop:
            self.start_after_stop = False
            self.start()
        elif not self.stopping and self.spec.get("restart_sec") is not None:
            GLib.timeout_add(int(self.spec["restart_sec"] * 1000), self.restart)

    def restart(self):
        if self.proc is None and not self.stopping:
            self.start()
        return False

    # -- D-Bus -----------------------------------------------------------------

    def props(self, interface):
        if interface == UNIT:
            return {"LoadState": "loaded" if self.spec else "not-found", "ActiveState": self.state}
        if interface == SERVICE:
            return {"ExecMainPID": dbus.UInt32(self.pid), "ExecMainStatus": dbus.Int32(self.status)}
        raise dbus.exceptions.DBusException("Unknown interface " + interface,
                                            name="org.freedesktop.DBus.Error.UnknownInterface")

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        self.manager.note(f"Get {self.name} {prop}")
        return self.props(interface)[prop]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.props(interface)


class Manager(dbus.service.Object):
    def __init__(self, conn, config):
        self.conn = conn
        self.config = config
        self.env = config["env"]
        self.units = {}
        self.calls = open(config["calls"], "a", buffering=1)
        self.jobs = 0
        super().__init__(conn, "/org/freedesktop/systemd1")

    def note(self, call):
        if not call.startswith("Get "):
            self.calls.write(call + "\n")

    def spec_of(self, name):
        service = self.config["service"]
        if name == service["name"]:
            return {"exec": service["exec"], "cwd": service["cwd"], "log": service["log"],
                    "restart_sec": service.get("restart_sec")}
        m = re.fullmatch(r"velto-etl-update@([A-Za-z0-9:_.\\-]+)\.service", name)
        if m and "template" in self.config:
            return template_spec(self.config["template"], m.group(1))
        return None

    def unit(self, name):
        if name not in self.units:
            self.units[name] = Unit(self, name, self.spec_of(name))
        return self.units[name]

    def job_path(self):
        self.jobs += 1
        return dbus.ObjectPath(f"/org/freedesktop/systemd1/job/{self.jobs}")

    @dbus.service.method(MANAGER, in_signature="s", out_signature="o")
    def LoadUnit(self, name):
        self.note(f"LoadUnit {name}")
        return dbus.ObjectPath(self.unit(name).__dbus_object_path__)

    @dbus.service.method(MANAGER, in_signature="ss", out_signature="o")
    def StartUnit(self, name, mode):
        self.note(f"StartUnit {name} {mode}")
        u = self.unit(name)
        if not u.spec:
            raise dbus.exceptions.DBusException(f"Unit {name} not found.", name="org.freedesktop.systemd1.NoSuchUnit")
        u.start()
        return self.job_path()

    @dbus.service.method(MANAGER, in_signature="ss", out_signature="o")
    def StopUnit(self, name, mode):
        self.note(f"StopUnit {name} {mode}")
        u = self.unit(name)
        if not u.spec:
            raise dbus.exceptions.DBusException(f"Unit {name} not found.", name="org.freedesktop.systemd1.NoSuchUnit")
        u.stop()
        return self.job_path()


def template_spec(template, instance):
    """The unit file's ExecStart, EnvironmentFile and StandardOutput for one
    instance, with its fixed folders moved to the test's."""
    def expand(value):
        value = value.replace("%i", instance)
        for real, test in template["paths"].items():
            value = value.replace(real, test)
        return value

    spec = {"env_files": [], "log": template["journal"]}
    for line in open(template["file"]):
        line = line.strip()
        if line.startswith("ExecStart="):
            spec["exec"] = expand(line[len("ExecStart="):]).split()
        elif line.startswith("EnvironmentFile="):
            spec["env_files"].append(expand(line[len("EnvironmentFile="):]).lstrip("-"))
        elif line.startswith("WorkingDirectory="):
            spec["cwd"] = expand(line[len("WorkingDirectory="):])
        elif line.startswith("StandardOutput=append:"):
            spec["log"] = expand(line[len("StandardOutput=append:"):])
    return spec


def main():
    config = json.load(open(sys.argv[1]))
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    conn = dbus.bus.BusConnection(config["bus"])
    name = dbus.service.BusName("org.freedesktop.systemd1", conn)  # noqa: F841 (kept for the process's life)
    manager = Manager(conn, config)
    loop = GLib.MainLoop()

    def control():
        for line in sys.stdin:
            cmd = line.strip()
            service = config["service"]["name"]
            if cmd == "restart":
                GLib.idle_add(lambda: manager.unit(service).restart_now() and False)
            elif cmd == "quit":
                break
        GLib.idle_add(loop.quit)

    threading.Thread(target=control, daemon=True).start()
    manager.unit(config["service"]["name"]).start()
    print("ready", flush=True)
    loop.run()
    for u in manager.units.values():
        if u.proc is not None:
            u.stopping = True
            u.proc.kill()
            u.proc.wait()


if __name__ == "__main__":
    main()

"""A whole self-update: the real executable installed in a temporary folder
and run as a service by a stand-in of systemd on a private D-Bus bus, the dev
cloud as API and update server. The update job drains and hands over; the
performer (a unit of its own) downloads, verifies, backs up, records the
update for crash detection, stops the service, swaps the executables, starts
the service and records the outcome. A crash loop after that update then
restores the backup."""

import datetime
import hashlib
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

import harness
from harness import NEW_JOB_TOPIC, TOKEN, sign_manifest, spoilt_releases, wait_for

HERE = Path(__file__).resolve().parent
TEMPLATE = harness.ROOT / "packaging" / "velto-etl-update@.service"
SERVICE = "VeltoETL-Gateway.service"


def update_job(job_id):
    cmd = {"type": "UPDATE_GATEWAY", "payload": {"rollbackOnFailure": True}}
    return {"id": job_id, "command": json.dumps(cmd), "status": "PENDING"}


class PrivateBus:
    def __init__(self, workdir: Path):
        self.dir = workdir
        conf = workdir / "bus.conf"
        conf.write_text(
            '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
            ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
            f"<busconfig><type>velto-e2e</type><listen>unix:path={workdir / 'bus'}</listen>"
            "<auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
            "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n")
        self.proc = subprocess.Popen(["dbus-daemon", f"--config-file={conf}", "--nofork", "--nopidfile",
                                      "--print-address=1"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.address = self.proc.stdout.readline().decode().strip()
        assert self.address, "dbus-daemon did not start"

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


class Installation:
    """An install folder with the agent and a manager, its data folder, and
    the stand-in of systemd that runs it as a service."""

    def __init__(self, world, workdir: Path):
        self.world = world
        self.dir = workdir
        self.install = workdir / "install"
        self.install.mkdir()
        self.data = workdir / "programdata" / "velto-etl"
        self.exe = self.install / "velto-etl-service"
        self.manager = self.install / "velto-etl"
        shutil.copyfile(harness.executable(), self.exe)
        self.exe.chmod(0o755)
        self.manager.write_text("#!/bin/sh\necho manager 0.1.0\n")
        self.manager.chmod(0o755)
        self.write_config(world.agent_config())
        bundle = workdir / "ca-bundle.crt"
        bundle.write_text(Path(world.cloud.ca).read_text() + Path(world.broker.ca).read_text())
        self.bus = PrivateBus(workdir)
        self.service_log = workdir / "service.log"
        self.calls = workdir / "calls.log"
        self.journal = workdir / "journal.log"
        env = {k: v for k, v in os.environ.items() if k not in ("INVOCATION_ID", "NOTIFY_SOCKET", "SSL_CERT_DIR")}
        env.update(SSL_CERT_FILE=str(bundle), PROGRAMDATA=str(workdir / "programdata"),
                   DBUS_SYSTEM_BUS_ADDRESS=self.bus.address, ASAN_OPTIONS="detect_leaks=0")
        config = {
            "bus": self.bus.address, "calls": str(self.calls), "env": env,
            "service": {"name": SERVICE, "exec": [str(self.exe)], "cwd": str(self.install),
                        "log": str(self.service_log), "restart_sec": 0.5},
            "template": {"file": str(TEMPLATE), "journal": str(self.journal),
                         "paths": {"/opt/velto-etl": str(self.install), "/var/lib/velto-etl": str(self.data)}},
        }
        (workdir / "standin.json").write_text(json.dumps(config))
        self.standin = subprocess.Popen(["/usr/bin/python3", str(HERE / "systemd_standin.py"),
                                         str(workdir / "standin.json")], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=open(workdir / "standin.err", "wb"))
        assert self.standin.stdout.readline().strip() == b"ready", (workdir / "standin.err").read_text()

    def write_config(self, cfg):
        (self.install / "config.yaml").write_text("".join(f"{k}: {json.dumps(v)}\n" for k, v in cfg.items()))

    def messages(self):
        if not self.service_log.exists():
            return []
        return [harness.Agent.message(l) for l in self.service_log.read_text(errors="replace").splitlines()]

    def wait_line(self, text, timeout=60.0, count=1, prefix=False):
        def seen():
            msgs = self.messages()
            return (sum(m.startswith(text) for m in msgs) if prefix else msgs.count(text)) >= count
        try:
            return wait_for(seen, timeout=timeout, what=repr(text))
        except TimeoutError:
            raise TimeoutError(f"no line {text!r}; the service said:\n" + "\n".join(self.messages()[-80:]))

    def calls_made(self):
        return self.calls.read_text().splitlines() if self.calls.exists() else []

    def close(self):
        if self.standin.poll() is None:
            self.standin.stdin.write(b"quit\n")
            self.standin.stdin.flush()
            try:
                self.standin.wait(20)
            except subprocess.TimeoutExpired:
                self.standin.kill()
        self.bus.stop()


@pytest.fixture
def installation(world, cloud, secrets_audit):
    workdir = Path(tempfile.mkdtemp(prefix="update-", dir=world.workdir))
    updates = workdir / "updates"
    updates.mkdir()
    cloud.configure(updates_dir=str(updates))
    inst = None
    try:
        inst = Installation(world, workdir)
        inst.updates = updates
        yield inst
    finally:
        if inst:
            inst.close()
            # What the service and the performers logged and the data folder
            # holds goes to the audit.
            for f in [inst.service_log, *inst.data.rglob("*.log"), *inst.data.rglob("*.json")]:
                if f.is_file():
                    secrets_audit.file(f)
            secrets_audit.cloud(cloud)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def test_update_end_to_end_then_a_crash_loop_restores_the_backup(world, cloud, installation):
    inst = installation
    old = inst.exe.read_bytes()
    # The release: the same program with bytes of its own (a different file
    # that runs the same), and a new manager.
    new = old + b"\n# release 0.2.0\n"
    manager = b"#!/bin/sh\necho manager 0.2.0\n"
    (inst.updates / "velto-etl-service").write_bytes(new)
    (inst.updates / "velto-etl").write_bytes(manager)
    (inst.updates / "version.json").write_text(json.dumps({
        "version": "0.2.0", "releaseDate": "2025-01-31",
        "files": {
            "service": {"name": "velto-etl-service", "url": f"{cloud.origin}/files/velto-etl-service",
                        "hash": sha256(new).upper()},
            "manager": {"name": "velto-etl", "url": f"{cloud.origin}/files/velto-etl", "hash": sha256(manager)},
        }}))
    sign_manifest(inst.updates)

    inst.wait_line("Service is running...")
    world.broker.publish(NEW_JOB_TOPIC, json.dumps(update_job("upd-1")))

    # The job: drained, handed over, reported completed by the old agent.
    inst.wait_line("Update subprocess launched successfully. The service will be updated and restarted.")
    msgs = inst.messages()
    for line in ["Processing UPDATE_GATEWAY job upd-1", "Fetching latest version from update server...",
                 "Update manifest signature verified (key 1 of 1)", "Updating from 0.1.0 to 0.2.0", "Waiting for other jobs to complete before update...",
                 "Job queue drained successfully", "Spawning update subprocess..."]:
        assert line in msgs
    started = [m for m in msgs if m.startswith("Update subprocess started with PID ")]
    assert len(started) == 1
    wait_for(lambda: [r.get("status") for r in cloud.reports_for("upd-1")][-1:] == ["COMPLETED"],
             what="the update job's report")

    # The performer: stops the service, swaps, starts it again, records success.
    state_file = inst.data / "update-state.json"
    wait_for(lambda: state_file.exists() and not json.loads(state_file.read_text())["updateInProgress"],
             timeout=120, what="the performer's record")
    performer_log = (inst.data / "staging" / "update-upd-1.log").read_text()
    state = json.loads(state_file.read_text())
    assert state["currentVersion"] == "0.2.0", performer_log
    assert list(state) == ["currentVersion", "lastUpdateAttempt", "lastSuccessfulUpdate", "updateInProgress",
                           "updateHistory"]
    [record] = state["updateHistory"]
    assert record["fromVersion"] == "" and record["toVersion"] == "0.2.0" and record["success"] is True
    assert "error" not in record
    lines = [harness.Agent.message(l) for l in performer_log.splitlines()]
    for line in ["Starting update process for job upd-1", "Waiting for parent process to exit...",
                 "Warning: parent process did not exit within timeout", "Downloading updates...",
                 "Stopping Windows service VeltoETL-Gateway...", "Creating backups...", "Replacing executables...",
                 "Starting Windows service VeltoETL-Gateway...", "Verifying service health...",
                 "Service VeltoETL-Gateway is healthy (running)", "Cleaning up...", "Update completed successfully"]:
        assert line in lines, performer_log
    # The unit names no file of the staging folder: the performer opened its
    # log itself and found the agent's process id through the service.
    journal = inst.journal.read_text() if inst.journal.exists() else ""
    assert "Starting update process for job upd-1" not in journal, journal
    assert not [l for l in lines if l.startswith("Warning: the")], performer_log
    assert inst.exe.read_bytes() == new
    # The manager is root's on Linux: the release's is not installed.
    assert "Skipping manager executable: it belongs to root here, velto-etl install replaces it" in lines
    assert inst.manager.read_bytes() == b"#!/bin/sh\necho manager 0.1.0\n"
    assert not (inst.data / "staging" / "update-config-upd-1.json").exists()
    [backup] = sorted(p.name for p in (inst.data / "backup").iterdir())
    assert backup.startswith("velto-etl-service-")
    assert (inst.data / "backup" / backup).read_bytes() == old
    history = json.loads((inst.data / "crash-history.json").read_text())
    assert history["backup_path"] == str(inst.data / "backup" / backup)
    calls = inst.calls_made()
    assert "StartUnit velto-etl-update@upd-1.service replace" in calls
    assert calls.index(f"StopUnit {SERVICE} replace") < calls.index(f"StartUnit {SERVICE} replace")
    # The new executable runs as the service.
    inst.wait_line("Service is running...", count=2)
    # The data folder is the service account's alone.
    for p in [inst.data, inst.data / "staging", state_file, inst.data / "staging" / "update-upd-1.log"]:
        assert p.stat().st_mode & 0o077 == 0, p

    # A configuration that no longer loads makes every start fail: the next
    # start after the update is a crash loop, and the backup comes back.
    inst.write_config({"token": TOKEN, "driver": "oracle", "connection_url": "x"})
    inst.standin.stdin.write(b"restart\n")
    inst.standin.stdin.flush()
    inst.wait_line("Rollback completed. Exiting to allow service restart with restored version.")
    msgs = inst.messages()
    assert any(m.startswith("WARNING: Crash loop detected! 3 restarts within 5m0s after update at ") for m in msgs)
    assert "Crash loop detected! Attempting automatic rollback..." in msgs
    assert "Crash loop rollback completed successfully" in msgs
    assert inst.exe.read_bytes() == old
    # The history went with the rollback: the following failing starts find no update.
    inst.wait_line("Warning: Multiple restarts detected but no update history, cannot rollback", timeout=60)
    inst.write_config(world.agent_config())
    inst.wait_line("Service is running...", count=3, timeout=60)


def publish_service_release(inst, cloud):
    """A signed release 0.2.0 of the service program alone: the installed
    program with bytes of its own. Returns the installed and the new bytes."""
    old = inst.exe.read_bytes()
    new = old + b"\n# release 0.2.0\n"
    (inst.updates / "velto-etl-service").write_bytes(new)
    (inst.updates / "version.json").write_text(json.dumps({
        "version": "0.2.0", "releaseDate": "2025-01-31",
        "files": {"service": {"name": "velto-etl-service", "url": f"{cloud.origin}/files/velto-etl-service",
                              "hash": sha256(new)}}}))
    sign_manifest(inst.updates)
    return old, new


def test_a_manifest_the_build_s_key_did_not_sign_is_refused_before_any_download(world, cloud, installation):
    inst = installation
    old, _ = publish_service_release(inst, cloud)
    inst.wait_line("Service is running...")
    for n, (what, spoil, reason) in enumerate(spoilt_releases(inst.updates), 1):
        spoil()
        world.broker.publish(NEW_JOB_TOPIC, json.dumps(update_job(f"upd-{n}")))
        assert cloud.wait_final(f"upd-{n}")[-1] == "FAILED", what
        assert cloud.reports_for(f"upd-{n}")[-1]["statusReason"] == reason, what
    # Refused before anything was fetched, recorded or changed.
    assert len(cloud.requests(path="/version.json.sig")) == 3
    assert not cloud.requests(path="/files/*")
    msgs = inst.messages()
    assert not [m for m in msgs if m.startswith(("Updating from", "Spawning update subprocess"))], msgs
    assert not (inst.data / "update-state.json").exists()
    assert not (inst.data / "staging").exists()
    assert inst.exe.read_bytes() == old
    # The agent goes on taking jobs.
    world.broker.publish(NEW_JOB_TOPIC, json.dumps(harness.extract_job("after-refusals")))
    assert cloud.wait_final("after-refusals") == ["RUNNING", "COMPLETED"]


def age_update_attempt(state_file, by):
    """Moves the recorded start of the update in progress back in time (as if
    that long had passed since)."""
    state = json.loads(state_file.read_text())
    started = datetime.datetime.fromisoformat(state["lastUpdateAttempt"].replace("Z", "+00:00"))
    state["lastUpdateAttempt"] = (started - by).isoformat()
    state_file.write_text(json.dumps(state))


def test_performer_killed_mid_update_then_the_stale_flag_lets_the_next_one_through(world, cloud, installation):
    inst = installation
    old, new = publish_service_release(inst, cloud)
    state_file = inst.data / "update-state.json"
    inst.wait_line("Service is running...")

    # The performer is killed while its download hangs.
    cloud.add_fault(method="GET", path="/files/velto-etl-service", delay=60, times=1)
    world.broker.publish(NEW_JOB_TOPIC, json.dumps(update_job("upd-killed")))
    inst.wait_line("Update subprocess launched successfully. The service will be updated and restarted.")
    [started] = [m for m in inst.messages() if m.startswith("Update subprocess started with PID ")]
    pid = int(started.rsplit(" ", 1)[1])
    wait_for(lambda: cloud.requests(path="/files/velto-etl-service"), timeout=60, what="the performer's download")
    os.kill(pid, signal.SIGKILL)
    inst.wait_line(f"Update subprocess {pid} ended (status -9) while the agent still runs: resuming the job manager",
                   prefix=True)

    # The state file says what happened: an update began and has no result
    # (and no version was ever recorded: this is the first update).
    state = json.loads(state_file.read_text())
    assert state["updateInProgress"] is True and state["currentVersion"] == ""
    assert not state.get("updateHistory")
    assert inst.exe.read_bytes() == old
    assert not (inst.data / "crash-history.json").exists() or \
        "backup_path" not in json.loads((inst.data / "crash-history.json").read_text())
    # The agent goes on: jobs run, and a further update is refused while the
    # flag is fresh.
    world.broker.publish(NEW_JOB_TOPIC, json.dumps(harness.extract_job("after-kill")))
    assert cloud.wait_final("after-kill") == ["RUNNING", "COMPLETED"]
    world.broker.publish(NEW_JOB_TOPIC, json.dumps(update_job("upd-refused")))
    assert cloud.wait_final("upd-refused")[-1] == "FAILED"
    assert cloud.reports_for("upd-refused")[-1]["statusReason"] == "another update is already in progress"

    # Half an hour later the flag is stale: the next update records the
    # killed one as abandoned and goes through.
    age_update_attempt(state_file, datetime.timedelta(minutes=31))
    world.broker.publish(NEW_JOB_TOPIC, json.dumps(update_job("upd-after")))
    inst.wait_line("Warning: the update in progress since ", prefix=True)
    wait_for(lambda: not json.loads(state_file.read_text())["updateInProgress"], timeout=120,
             what="the performer's record")
    state = json.loads(state_file.read_text())
    assert state["currentVersion"] == "0.2.0"
    abandoned, done = state["updateHistory"]
    assert abandoned["success"] is False and abandoned["error"] == "update abandoned: no result within 30m0s"
    assert done["success"] is True and done["toVersion"] == "0.2.0"
    assert inst.exe.read_bytes() == new
    inst.wait_line("Service is running...", count=2)

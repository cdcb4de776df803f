"""A whole self-update under wine64: the x86_64 agent runs as a real Windows
service, the dev cloud serves a release of a second build with another
version (its version.json written by tools/release_manifest.py and signed,
as `./run release` does). Manifests the build's key did not sign are refused
first. The update job drains and hands over to the detached performer,
which stops the service through the service manager,
backs up, swaps the executable the service was running, starts it again; the
next registration carries the new version. Then a release whose executable
cannot start is rolled back to the backup."""

import datetime
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import SERVICE, agent_config, extract_job
from harness import NEW_JOB_TOPIC, sign_manifest, spoilt_releases, wait_for
from winehost import BUILD, RUNNING, install_agent, log_messages, wait_log_line

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
import release_manifest  # noqa: E402

NEXT_BUILD = Path(os.environ.get("VELTO_WIN_NEXT_BUILD_DIR", BUILD.parent / "mingw-x86_64-next"))


def built_version(build_dir: Path) -> str:
    cache = (build_dir / "CMakeCache.txt").read_text()
    return re.search(r"^VELTO_VERSION:STRING=(.*)$", cache, re.M).group(1)


def update_job(job_id):
    cmd = {"type": "UPDATE_GATEWAY", "payload": {"rollbackOnFailure": True}}
    return {"id": job_id, "command": json.dumps(cmd), "status": "PENDING"}


def publish_release(folder: Path, version: str, service_exe: bytes, manager_exe: bytes, origin: str):
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir()
    (folder / "velto-etl-service.exe").write_bytes(service_exe)
    (folder / "velto-etl.exe").write_bytes(manager_exe)
    when = datetime.datetime.now(datetime.timezone.utc)
    doc = release_manifest.manifest(version, f"{origin}/files/", folder, when)
    (folder / "version.json").write_text(json.dumps(doc))
    sign_manifest(folder)


def finished_state(state_file: Path, records: int):
    """The update state once the performer has written its record."""
    def done():
        if not state_file.exists():
            return None
        state = json.loads(state_file.read_text())
        return state if not state["updateInProgress"] and len(state["updateHistory"] or []) == records else None
    return wait_for(done, timeout=180, interval=0.5, what=f"update record {records}")


@pytest.fixture
def next_exe():
    exe = NEXT_BUILD / "velto-etl-service.exe"
    assert exe.is_file(), f"{exe} has not been built (./run test builds it)"
    return exe


def test_update_swaps_the_running_service_then_a_release_that_cannot_start_rolls_back(
        prefix, world, cloud, service, test_roots, next_exe, tmp_path):
    program_data = prefix.service_program_data
    data = prefix.unix_path(program_data) / "velto-etl"
    shutil.rmtree(data, ignore_errors=True)
    old_version, new_version = built_version(BUILD), built_version(NEXT_BUILD)
    assert old_version != new_version

    exe = install_agent(tmp_path / "VeltoETL", agent_config(world))
    manager = exe.parent / "velto-etl.exe"
    manager.write_bytes(b"manager " + old_version.encode())
    log = exe.parent / "service.log"
    old, new = exe.read_bytes(), next_exe.read_bytes()
    updates = tmp_path / "updates"
    publish_release(updates, new_version, new, b"manager " + new_version.encode(), cloud.origin)
    cloud.configure(updates_dir=str(updates))

    name = service(exe)
    assert prefix.call("start", name)["ok"]
    wait_log_line(log, "Service is running...")

    # A manifest the build's key did not sign is refused before anything is
    # downloaded or recorded.
    for n, (what, spoil, reason) in enumerate(spoilt_releases(updates), 1):
        spoil()
        world.broker.publish(NEW_JOB_TOPIC, json.dumps(update_job(f"upd-refused-{n}")))
        assert cloud.wait_final(f"upd-refused-{n}")[-1] == "FAILED", what
        assert cloud.reports_for(f"upd-refused-{n}")[-1]["statusReason"] == reason, what
    assert not cloud.requests(path="/files/*")
    assert not (data / "update-state.json").exists()
    assert exe.read_bytes() == old

    publish_release(updates, new_version, new, b"manager " + new_version.encode(), cloud.origin)
    world.broker.publish(NEW_JOB_TOPIC, json.dumps(update_job("upd-1")))

    # The old agent: drained, handed over, the job reported completed.
    msgs = wait_log_line(log, "Update subprocess launched successfully. The service will be updated and restarted.")
    for line in ["Update manifest signature verified (key 1 of 1)", f"Updating from {old_version} to {new_version}",
                 "Job queue drained successfully",
                 "Spawning update subprocess..."]:
        assert line in msgs
    wait_for(lambda: [r.get("status") for r in cloud.reports_for("upd-1")][-1:] == ["COMPLETED"], timeout=60,
             what="the update job's report")

    # The performer, a detached process of its own, stopped and started the
    # service through the service manager around the swap.
    state = finished_state(data / "update-state.json", 1)
    performer_log = log_messages(data / "staging" / "update-upd-1.log")
    assert state["currentVersion"] == new_version, performer_log
    [record] = state["updateHistory"]
    assert (record["toVersion"], record["success"]) == (new_version, True), record
    steps = ["Downloading updates...", f"Stopping Windows service {name}...", "Creating backups...",
             "Replacing executables...", f"Starting Windows service {name}...", f"Service {name} is healthy (running)",
             "Update completed successfully"]
    assert [l for l in performer_log if l in steps] == steps, performer_log
    assert exe.read_bytes() == new
    assert manager.read_bytes() == b"manager " + new_version.encode()
    assert not (data / "staging" / "update-config-upd-1.json").exists()
    [backup] = [p for p in (data / "backup").iterdir() if p.name.startswith("velto-etl-service-")]
    assert backup.read_bytes() == old
    history = json.loads((data / "crash-history.json").read_text())
    assert history["backup_path"] == f"{program_data}\\velto-etl\\backup\\{backup.name}"
    assert history["last_update_time"] != "0001-01-01T00:00:00Z"

    # The new executable runs as the service and registers with its version.
    wait_log_line(log, "Service is running...", count=2)
    assert prefix.query(name)["state"] == RUNNING
    assert any(r["path"] == f"/info?version={new_version}" for r in cloud.requests(path="/info", method="GET"))

    # A release whose executable cannot start: the performer puts the backup
    # of the running version back and starts it again.
    publish_release(updates, "9.9.9", b"MZ this is not a program", b"manager 9.9.9", cloud.origin)
    world.broker.publish(NEW_JOB_TOPIC, json.dumps(update_job("upd-2")))
    state = finished_state(data / "update-state.json", 2)
    performer_log = log_messages(data / "staging" / "update-upd-2.log")
    record = state["updateHistory"][1]
    assert (record["fromVersion"], record["toVersion"], record["success"]) == (new_version, "9.9.9", False), record
    assert record["error"], record
    assert state["currentVersion"] == new_version
    assert "Service failed to start, rolling back..." in performer_log, performer_log
    assert exe.read_bytes() == new
    wait_log_line(log, "Service is running...", count=3)
    assert prefix.wait_state(name, RUNNING)["state"] == RUNNING
    registrations = [r for r in cloud.requests(path="/info", method="GET")
                     if r["path"] == f"/info?version={new_version}"]
    assert len(registrations) == 2


@pytest.fixture
def d_drive(prefix, tmp_path):
    """A drive D: on a file system of its own (a tmpfs), as a second volume
    is on Windows: files cannot be renamed between it and C:."""
    mount = tmp_path / "d-drive"
    mount.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256m", "tmpfs", str(mount)], check=True)
    link = prefix.path / "dosdevices" / "d:"
    if link.is_symlink():
        link.unlink()
    link.symlink_to(mount)
    try:
        yield mount
    finally:
        link.unlink()
        subprocess.run(["umount", "-l", str(mount)], check=False)


@pytest.mark.skipif(os.geteuid() != 0, reason="mounting the second volume needs root")
def test_update_onto_another_volume_after_a_stop_slower_than_thirty_seconds(
        prefix, world, cloud, test_roots, next_exe, tmp_path, d_drive):
    program_data = prefix.service_program_data
    data = prefix.unix_path(program_data) / "velto-etl"
    shutil.rmtree(data, ignore_errors=True)
    old_version, new_version = built_version(BUILD), built_version(NEXT_BUILD)
    exe = install_agent(d_drive / "VeltoETL", agent_config(world))
    log = exe.parent / "service.log"
    new = next_exe.read_bytes()
    updates = tmp_path / "updates"
    publish_release(updates, new_version, new, b"manager " + new_version.encode(), cloud.origin)
    cloud.configure(updates_dir=str(updates))

    prefix.remove_service(SERVICE)
    answer = prefix.call("create", SERVICE, '"D:\\VeltoETL\\velto-etl-service.exe"')
    assert answer["ok"], answer
    try:
        assert prefix.call("start", SERVICE)["ok"]
        wait_log_line(log, "Service is running...")
        # A job the update waits for, and meanwhile the update job's final
        # report starts to hang: the agent's stop waits for it (30 s) before
        # it ends.
        world.broker.publish(NEW_JOB_TOPIC, json.dumps(extract_job("slow-1", "SELECT SLEEP(3) AS s")))
        wait_for(lambda: cloud.reports_for("slow-1"), timeout=30, what="the slow job's start")
        world.broker.publish(NEW_JOB_TOPIC, json.dumps(update_job("upd-slow")))
        wait_log_line(log, "Waiting for other jobs to complete before update...")
        cloud.add_fault(method="PUT", path="/jobs/upd-slow", delay=60, times=1)

        state = finished_state(data / "update-state.json", 1)
        performer_log = log_messages(data / "staging" / "update-upd-slow.log")
        [record] = state["updateHistory"]
        assert (record["toVersion"], record["success"]) == (new_version, True), performer_log
        assert "Shutdown timeout reached, forcing shutdown" in log_messages(log)
        assert exe.read_bytes() == new
        assert not [p.name for p in exe.parent.iterdir() if p.suffix in (".new", ".tmp", ".rollback")]
        wait_log_line(log, "Service is running...", count=2)
        assert prefix.wait_state(SERVICE, RUNNING)["state"] == RUNNING
        assert any(r["path"] == f"/info?version={new_version}" for r in cloud.requests(path="/info", method="GET"))
        assert old_version != new_version
    finally:
        prefix.remove_service(SERVICE)

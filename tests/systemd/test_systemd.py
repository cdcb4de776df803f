"""The agent under a real systemd (systemd 252 of Debian 12 in a container,
see conftest.py), installed by `velto-etl install`: its self-update with the
packaged units and their sandbox, the two rollbacks, a stop during a job, and
what the polkit rule lets the service account do."""

import json
import tempfile
from pathlib import Path

import pytest

import harness
from container import NEXT_BUILD, OPT, UNIT, sha256
from harness import NEW_JOB_TOPIC, wait_for

ACCOUNT = "velto-etl"


def update_job(job_id):
    cmd = {"type": "UPDATE_GATEWAY", "payload": {"rollbackOnFailure": True}}
    return {"id": job_id, "command": json.dumps(cmd), "status": "PENDING"}


@pytest.fixture
def updates(world, cloud):
    """The update server's folder (the dev cloud serves it)."""
    d = Path(tempfile.mkdtemp(prefix="updates-", dir=world.workdir))
    cloud.configure(updates_dir=str(d))
    return d


def publish_release(cloud, updates, program, manager=None, version="0.2.0"):
    """A signed release of the service program, and of the manager when given."""
    files = {"service": ("velto-etl-service", program), "manager": ("velto-etl", manager)}
    manifest = {}
    for key, (name, data) in files.items():
        if data is None:
            continue
        (updates / name).write_bytes(data)
        manifest[key] = {"name": name, "url": f"{cloud.origin}/files/{name}", "hash": sha256(data)}
    (updates / "version.json").write_text(json.dumps({"version": version, "releaseDate": "2025-01-31",
                                                      "files": manifest}))
    harness.sign_manifest(updates)


def run_update(world, service, job_id):
    """Sends the update job and waits for the performer's record; returns
    the update state."""
    world.broker.publish(NEW_JOB_TOPIC, json.dumps(update_job(job_id)))
    service.wait_line("Update subprocess launched successfully. The service will be updated and restarted.")

    def settled():
        s = service.state()
        return s if s and not s["updateInProgress"] and s.get("updateHistory") else None
    try:
        return wait_for(settled, timeout=240, interval=0.5, what="the performer's record")
    except TimeoutError:
        raise AssertionError("no update record; the performer said:\n" + service.performer_log(job_id))


def wait_running(service, program, timeout=90):
    """Waits until the service is active with PROGRAM as its main process."""
    digest = sha256(program)
    try:
        wait_for(lambda: service.active() == "active" and service.running_digest() == digest,
                 timeout=timeout, interval=0.5, what="the service running the expected program")
    except TimeoutError:
        raise AssertionError(f"the service is {service.active()}, its main process runs "
                             f"{service.running_digest()}, not {digest}; journal:\n"
                             + service.box.journal("-u", UNIT, "-n", "40"))


def registrations(cloud):
    return [r["path"] for r in cloud.requests(path="/info", method="GET")]


def test_self_update_puts_the_new_release_in_service(world, cloud, service, updates):
    new = (NEXT_BUILD / "velto-etl-service").read_bytes()
    assert new != service.old
    manager = service.box.path("/opt/velto-etl/velto-etl")
    old_manager = manager.read_bytes()
    publish_release(cloud, updates, new, manager=(NEXT_BUILD / "velto-etl").read_bytes())
    assert any("version=0.1.0" in p for p in registrations(cloud))

    state = run_update(world, service, "upd-1")
    performer = service.performer_log("upd-1")
    assert cloud.statuses("upd-1")[-1] == "COMPLETED"
    record = state["updateHistory"][-1]
    assert record["success"] is True and record["toVersion"] == "0.2.0", performer
    assert state["currentVersion"] == "0.2.0", performer
    said = [harness.Agent.message(l) for l in performer.splitlines()]
    assert "Update completed successfully" in said
    # The manager runs as root: the account's performer leaves it alone.
    assert "Skipping manager executable: it belongs to root here, velto-etl install replaces it" in said
    assert manager.read_bytes() == old_manager
    # The new program is in place and is what the service runs; it registers
    # with its own version.
    assert service.exe() == new
    wait_running(service, new)
    wait_for(lambda: any("version=0.2.0" in p for p in registrations(cloud)), timeout=60,
             what="a registration of the new version")


def test_a_release_that_will_not_start_is_rolled_back(world, cloud, service, updates):
    # Starts (and leaves a trace where the service may write), then fails
    # before it tells systemd it is ready.
    broken = b"#!/bin/sh\necho started >>/var/lib/velto-etl/broken-release-ran\nexit 1\n"
    publish_release(cloud, updates, broken)

    state = run_update(world, service, "upd-broken")
    performer = service.performer_log("upd-broken")
    assert (service.data / "broken-release-ran").exists(), "the release was never started:\n" + performer
    assert "velto-etl.service: Main process exited, code=exited, status=1/FAILURE" in service.box.journal("-u", UNIT)
    record = state["updateHistory"][-1]
    assert record["success"] is False, performer
    assert state["currentVersion"] != "0.2.0"
    # The old program is back and runs as the service.
    assert service.exe() == service.old
    wait_running(service, service.old)


def test_a_crash_looping_release_is_restored_through_restart(world, cloud, service, updates):
    new = (NEXT_BUILD / "velto-etl-service").read_bytes()
    publish_release(cloud, updates, new)
    state = run_update(world, service, "upd-loop")
    assert state["updateHistory"][-1]["success"] is True, service.performer_log("upd-loop")
    wait_running(service, new)

    # The new release crashes each time it has come up; systemd starts it
    # again after RestartSec=, and a start that finds a loop since the update
    # puts the backup back.
    rollback = "Crash loop rollback completed successfully"
    crashes = 0
    while rollback not in service.messages():
        assert crashes < 5, "no rollback after 5 crashes:\n" + "\n".join(service.messages()[-60:])
        running = service.messages().count("Service is running...")
        service.systemctl("kill", "--signal=SIGSEGV", "--kill-who=main", UNIT)
        crashes += 1
        wait_for(lambda: rollback in service.messages()
                 or service.messages().count("Service is running...") > running,
                 timeout=60, interval=0.3, what="the next start after a crash")
    msgs = service.messages()
    assert any(m.startswith("WARNING: Crash loop detected! ") for m in msgs)
    assert "Crash loop detected! Attempting automatic rollback..." in msgs
    journal = service.box.journal("-u", UNIT)
    assert journal.count("Main process exited, code=killed, status=11/SEGV") == crashes
    assert "Scheduled restart job" in journal
    # The rolled-back agent exits; Restart= brings up the old program.
    assert service.exe() == service.old
    wait_running(service, service.old)


def test_systemctl_stop_during_a_job_reports_it_and_aborts_its_upload(world, cloud, service):
    job = "sd-stop"
    world.broker.publish(NEW_JOB_TOPIC, json.dumps(harness.extract_job(job, "SELECT SLEEP(30) AS s")))

    def upload():
        ups = [u for u in cloud.uploads() if u["jobId"] == job]
        return ups[0] if ups else None
    wait_for(lambda: "RUNNING" in cloud.statuses(job) and upload(), timeout=60, what=f"{job} uploading")
    service.wait_line("Initialized multipart upload with ID: ", prefix=True)

    service.systemctl("stop", UNIT)  # returns once the unit has stopped
    assert service.active() == "inactive"
    # A stop of its own, not a kill at the stop timeout.
    assert service.show("Result") == "success"
    assert service.show("ExecMainStatus") == "0"
    reports = cloud.reports_for(job)
    assert reports[-1]["status"] == "FAILED" and reports[-1]["statusReason"] == "context canceled"
    assert upload()["state"] == "aborted"
    msgs = service.messages()
    assert (msgs.index("Service stopping...") < msgs.index(f"Job {job} finished. Status: FAILED")
            < msgs.index("Service stopped"))


# (command run as the account, allowed, the unit to look at, its state after)
POLKIT_CASES = [
    (["systemctl", "stop", "velto-probe.service"], False, "velto-probe.service", "active"),
    (["systemctl", "stop", "dbus.service"], False, "dbus.service", "active"),
    (["systemctl", "kill", "dbus.service"], False, "dbus.service", "active"),
    (["systemctl", "start", "velto-probe-idle.service"], False, "velto-probe-idle.service", "inactive"),
    (["systemctl", "restart", "velto-probe.service"], False, "velto-probe.service", "active"),
    (["systemd-run", "--unit=velto-probe-run", "/usr/bin/touch", "/root/run-by-velto-etl"],
     False, "velto-probe-run.service", "inactive"),
    # A transient unit under the name of the update performer's units.
    (["systemd-run", "--unit=velto-etl-update@probe", "/usr/bin/touch", "/root/run-by-velto-etl"],
     False, "velto-etl-update@probe.service", "inactive"),
    (["systemctl", "stop", UNIT], True, UNIT, "inactive"),
    (["systemctl", "start", UNIT], True, UNIT, "active"),
    # The agent asks by the name in its configuration: an alias of the unit.
    (["systemctl", "stop", "VeltoETL-Gateway.service"], True, UNIT, "inactive"),
    (["systemctl", "start", "VeltoETL-Gateway.service"], True, UNIT, "active"),
]


def test_polkit_rule_lets_the_account_stop_and_start_its_own_service_only(service):
    box = service.box
    units = box.path("/etc/systemd/system")
    (units / "velto-probe.service").write_text("[Service]\nExecStart=/bin/sleep infinity\n")
    (units / "velto-probe-idle.service").write_text("[Service]\nExecStart=/bin/sleep infinity\n")
    box.run(["systemctl", "daemon-reload"])
    box.run(["systemctl", "start", "velto-probe.service"])

    wrong = []
    for argv, allowed, unit, after in POLKIT_CASES:
        p = box.run([argv[0], "--no-ask-password", *argv[1:]], user=ACCOUNT, check=False)
        said = (p.stdout + p.stderr).strip()
        refused = p.returncode != 0 and ("Access denied" in said or "authentication required" in said)
        state = service.active(unit)
        if (p.returncode == 0) != allowed or (not allowed and not refused) or state != after:
            wrong.append(f"{' '.join(argv)}: exit {p.returncode} ({said!r}), {unit} {state}")
    assert not wrong, "\n".join(wrong)
    assert not box.path("/root/run-by-velto-etl").exists()


# What the service account may try on files root later uses (shell command
# run as the account, whether it may): the manager and config.yaml are
# root's in a sticky folder; its own program is the account's to replace.
ACCOUNT_ATTEMPTS = [
    ("echo x >>/opt/velto-etl/velto-etl", False),
    ("ln -sf /bin/sh /opt/velto-etl/velto-etl", False),
    ("rm -f /opt/velto-etl/velto-etl", False),
    ("ln -sf /etc/shadow /opt/velto-etl/config.yaml", False),
    ("ln -sf /etc/shadow /opt/velto-etl/velto-etl-service", True),
]


def test_root_changes_no_file_through_what_the_account_planted(service):
    box = service.box
    opt = box.path("/opt/velto-etl")
    kept = {f: (opt / f).read_bytes() for f in ("velto-etl", "config.yaml")}
    shadow = box.run(["stat", "-c", "%U:%G %a", "/etc/shadow"]).stdout
    wrong = []
    for cmd, allowed in ACCOUNT_ATTEMPTS:
        p = box.run(["sh", "-c", cmd], user=ACCOUNT, check=False)
        if (p.returncode == 0) != allowed:
            wrong.append(f"{cmd}: exit {p.returncode} {p.stderr.strip()!r}")
    assert not wrong, "\n".join(wrong)
    assert {f: (opt / f).read_bytes() for f in kept} == kept

    # Root installs again over the link the account put in its program's place.
    p = box.run(["/opt/velto-etl/velto-etl", "install"], check=False)
    assert p.returncode != 0
    assert "refused: /opt/velto-etl/velto-etl-service is a symbolic link" in p.stdout + p.stderr
    assert box.run(["stat", "-c", "%U:%G %a", "/etc/shadow"]).stdout == shadow


def test_an_update_unit_started_by_the_account_writes_no_root_file(service):
    box = service.box
    passwd = box.path("/etc/passwd").read_bytes()
    # Links where the update unit once named its log and environment file,
    # then the performer's unit started as the polkit rule allows.
    box.run(["sh", "-c", "mkdir -p /var/lib/velto-etl/staging && cd /var/lib/velto-etl/staging && "
             "ln -sf /etc/passwd update-planted.log && ln -sf /etc/shadow update-planted.env"], user=ACCOUNT)
    box.run(["systemctl", "--no-ask-password", "start", "velto-etl-update@planted.service"], user=ACCOUNT,
            check=False)
    unit = "velto-etl-update@planted.service"
    wait_for(lambda: service.active(unit) in ("inactive", "failed"), timeout=30, what="the performer's unit to end")
    assert service.show("ExecMainStartTimestampMonotonic", unit) not in ("", "0"), box.journal("-u", unit)
    assert box.path("/etc/passwd").read_bytes() == passwd


def test_a_crash_history_naming_another_program_is_refused(service):
    box = service.box
    # Starts enough after a recent update for a crash loop, and a "backup"
    # that is no backup.
    now = int(box.run(["date", "-u", "+%s"]).stdout)

    def iso(ago):
        return box.run(["date", "-u", "-d", f"@{now - ago}", "+%Y-%m-%dT%H:%M:%SZ"]).stdout.strip()
    history = {"start_times": [iso(50), iso(40), iso(30)], "last_update_time": iso(60), "backup_path": "/bin/sh"}
    box.run(["sh", "-c", f"cat >/var/lib/velto-etl/crash-history.json <<'END'\n{json.dumps(history)}\nEND"],
            user=ACCOUNT)
    sh = box.path("/bin/dash").read_bytes()
    box.run(["systemctl", "restart", UNIT], check=False)
    service.wait_line("Crash loop detected! Attempting automatic rollback...")
    wait_for(lambda: any(m.startswith(("WARNING: Crash loop rollback failed: ", "Crash loop rollback completed"))
                         for m in service.messages()), timeout=30, what="the rollback's outcome")
    assert service.exe() == service.old
    assert box.path("/bin/dash").read_bytes() == sh
    assert ("WARNING: Crash loop rollback failed: refusing to restore /bin/sh: not a service backup in "
            "/var/lib/velto-etl/backup") in service.messages()


def test_check_runs_in_the_services_account_with_its_environment(service):
    """What the administrator's own session has (no proxy here) is not what
    the service meets: a drop-in gives the service a proxy that is not
    there, and only the check run as the service sees it fail."""
    box = service.box
    dropin = box.path(f"/etc/systemd/system/{UNIT}.d/proxy.conf")
    dropin.parent.mkdir(parents=True, exist_ok=True)
    dropin.write_text('[Service]\nEnvironment="HTTPS_PROXY=http://gw:s3cret-pw@127.0.0.1:9"\n')
    service.systemctl("daemon-reload")

    def checks(*args, user=None):
        p = box.run([f"{OPT}/velto-etl", "check", "--json", *args], user=user, check=False)
        doc = json.loads(p.stdout)
        return doc, {c["name"]: c for c in doc["checks"]}

    mine, mine_by_name = checks("--as-me")
    assert "account" not in mine
    assert mine_by_name["cloud API"]["verdict"] == "pass", mine

    doc, by_name = checks()
    assert doc["account"] == f"{ACCOUNT}, the service's account, with the service's environment"
    assert by_name["configuration"]["verdict"] == "pass", doc
    assert by_name["cloud API"]["verdict"] == "fail", doc
    assert "proxy" in by_name["cloud API"]["fix"], doc
    assert "through http://gw:***@127.0.0.1:9 (HTTPS_PROXY)" in by_name["proxy and CA"]["detail"], doc

    p = box.run([f"{OPT}/velto-etl", "check", "--verbose"], check=False)
    assert "s3cret-pw" not in p.stdout + p.stderr
    text = p.stdout
    assert text.splitlines()[0] == f"Checks ran as {ACCOUNT}, the service's account, with the service's environment."
    # The account itself cannot start a unit: it is told how.
    assert checks(user=ACCOUNT)[0]["account"] == (
        f"{ACCOUNT}, the service's account, but with this session's environment: to check with the service's, "
        "run it as root (sudo velto-etl check)")

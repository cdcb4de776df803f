"""The manager program velto-etl: its check against the dev cloud, mosquitto
and MariaDB, passing and failing; its command line; its Linux installation
into a temporary root."""

import getpass
import json
import os
import shutil
import stat
import subprocess
import tempfile
from pathlib import Path

import pytest

import harness
from harness import DB_PASSWORD, DB_USER, MARIADB_PORT, TOKEN

CHECKS = ["configuration", "cloud API", "broker", "database", "proxy and CA", "clock"]


def verdicts(out):
    """{check name: (verdict, detail, fix)} from the text report."""
    found = {}
    last = None
    for line in out.splitlines():
        if line[:4] in ("PASS", "FAIL", "SKIP"):
            rest = line[6:]
            name = next(n for n in CHECKS if rest.startswith(n + " "))
            found[name] = [line[:4], rest[len(name):].strip(), ""]
            last = name
        elif line.strip().startswith("fix: ") and last:
            found[last][2] = line.strip()[len("fix: "):]
    return found


def assert_no_secret(proc, *secrets):
    for s in (TOKEN, DB_PASSWORD) + secrets:
        assert s not in proc.stdout and s not in proc.stderr, s


def test_check_passes_against_the_services(world, cloud):
    proc = world.run_manager("check")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    v = verdicts(proc.stdout)
    assert list(v) == CHECKS
    assert {name: r[0] for name, r in v.items()} == {name: "PASS" for name in CHECKS}, proc.stdout
    assert v["configuration"][1].endswith("config.yaml: driver mysql, service VeltoETL-Gateway")
    assert v["cloud API"][1] == ("https://localhost:18443 accepted the token: gateway gw-e2e (\"e2e gateway\") "
                                 "in workspace ws-e2e")
    assert v["broker"][1] == ("wss://localhost:18884/mqtt took the gateway's identity velto-etl-gateway/ws-e2e-gw-e2e "
                              "(clean session, disconnected again)")
    assert v["database"][1].startswith(f"{DB_USER}:****@tcp(127.0.0.1:{MARIADB_PORT})/velto?parseTime=true (mysql) "
                                       'answered SELECT 1 with {"1":1}; server 10.')
    assert "MariaDB" in v["database"][1]
    assert v["proxy and CA"][1].startswith("API direct; broker direct; CA file ")
    assert v["clock"][1] == "in step with the API's clock (Date header)"
    assert proc.stdout.splitlines()[-1] == "All checks passed."
    # No service here (the real one is the systemd tests'): run where it is.
    assert proc.stdout.splitlines()[0] == f"Checks ran as {getpass.getuser()}: no service is installed to run them as."
    assert proc.stderr == ""
    assert_no_secret(proc)
    # The registration call, and no other request of the API.
    assert [r["path"] for r in cloud.requests("/info*")] == ["/info?version=0.1.0"]
    assert [r["path"] for r in cloud.requests()] == ["/info?version=0.1.0"]


def test_check_json_is_one_document_with_the_same_results(world, cloud):
    text = world.run_manager("check")
    proc = world.run_manager("check", "--json", "--verbose")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    doc = json.loads(proc.stdout)
    assert doc["passed"] is True
    assert doc["config"].endswith("/config.yaml")
    assert [c["name"] for c in doc["checks"]] == CHECKS
    assert all(c["verdict"] == "pass" and "fix" not in c for c in doc["checks"])
    by_text = verdicts(text.stdout)
    for c in doc["checks"]:
        if c["name"] not in ("clock", "configuration", "proxy and CA"):  # these name their own folder and moment
            assert c["detail"] == by_text[c["name"]][1]
    # --verbose: the modules' log lines, on standard error only.
    assert "API response 200 200 OK for GET https://localhost:18443/info?version=0.1.0" in proc.stderr
    assert_no_secret(proc)


def broker_down(world):
    world.broker.stop()
    return world.broker.start


def database_down(world):
    world.db.stop()
    return world.db.start


FAILURES = {
    # name: (config overrides or text, CA bundle, what to break, {check: (verdict, detail part, fix part)})
    "wrong token": (
        {"token": "not-the-gateway-token"}, None, None,
        {"cloud API": ("FAIL", "refused the token: unexpected status code: 401, with error map[error:unauthorized]",
                       "copy the gateway's token from the cloud console into token:"),
         "broker": ("SKIP", "needs the gateway's broker settings from the cloud API", ""),
         "database": ("PASS", "answered SELECT 1", ""),
         "clock": ("PASS", "in step", "")}),
    "broker down": (
        {}, None, broker_down,
        {"cloud API": ("PASS", "accepted the token", ""),
         "broker": ("FAIL", "failed to connect to mqtt (arch: amd64): MQTT error [-1]: TCP/TLS connect failure "
                    "(HTTPS to it: Get \"https://localhost:18884/\": Failed to connect",
                    "allow outgoing connections from this machine to localhost:18884")}),
    "wrong broker CA": (
        {}, "other", None,
        {"broker": ("FAIL", "TCP/TLS connect failure (HTTPS to it: Get \"https://localhost:18884/\": SSL certificate "
                    "problem", "the server's certificate is not trusted here")}),
    "wrong database password": (
        {"connection_url": f"{DB_USER}:wrong-pw-5e1d@tcp(127.0.0.1:{MARIADB_PORT})/velto?parseTime=true"}, None, None,
        {"database": ("FAIL", "Access denied for user 'velto'", "the database refused the user or the password"),
         "broker": ("PASS", "took the gateway's identity", "")}),
    "database down": (
        {}, None, database_down,
        {"database": ("FAIL", "Can't connect to server on '127.0.0.1'", "start the database server")}),
    "unparsable config": (
        "token: [unclosed\ndriver: mysql\n", None, None,
        {"configuration": ("FAIL", "config.yaml: failed to parse config file: ", "correct the YAML in"),
         "cloud API": ("SKIP", "needs a valid configuration", ""),
         "database": ("SKIP", "needs a valid configuration", ""),
         "proxy and CA": ("PASS", "API direct", ""),
         "clock": ("SKIP", "needs an answer from the cloud API", "")}),
}


@pytest.mark.parametrize("case", list(FAILURES))
def test_check_failures_name_the_fix(world, cloud, case):
    over, bundle, breaker, want = FAILURES[case]
    config = over if isinstance(over, str) else world.agent_config(**over)
    ca_bundle = [world.cloud.ca, world.broker.other_ca] if bundle == "other" else None
    repair = breaker(world) if breaker else None
    try:
        proc = world.run_manager("check", config=config, ca_bundle=ca_bundle)
        doc = json.loads(world.run_manager("check", "--json", config=config, ca_bundle=ca_bundle).stdout)
    finally:
        if repair:
            repair()
    assert proc.returncode == 1, proc.stdout + proc.stderr
    v = verdicts(proc.stdout)
    assert list(v) == CHECKS, proc.stdout
    for name, (verdict, detail, fix) in want.items():
        got = v[name]
        assert got[0] == verdict, (name, proc.stdout)
        assert detail in got[1], (name, proc.stdout)
        assert fix in got[2] and (verdict != "FAIL" or got[2]), (name, proc.stdout)
    assert "failed" in proc.stdout.splitlines()[-1]
    assert_no_secret(proc, "wrong-pw-5e1d")
    assert doc["passed"] is False
    assert {c["name"]: c["verdict"] for c in doc["checks"]} == {n: r[0].lower() for n, r in v.items()}


def test_command_line(world):
    version = world.run_manager("--version")
    assert version.returncode == 0
    assert version.stdout.startswith("velto-etl 0.1.0 (built ")
    help_ = world.run_manager("--help")
    assert help_.returncode == 0
    for cmd in ("check", "status", "install", "uninstall"):
        assert cmd in help_.stdout
    check_help = world.run_manager("check", "--help")
    assert check_help.returncode == 0 and "--json" in check_help.stdout
    assert "--root" in world.run_manager("install", "--help").stdout
    for wrong in ([], ["frobnicate"], ["check", "--jsn"], ["check", "status"]):
        proc = world.run_manager(*wrong)
        assert proc.returncode == 2, (wrong, proc.stdout, proc.stderr)
        assert proc.stderr, wrong


def test_status_without_a_service_manager(world):
    # No systemd answers here: the state is unknown, the rest is shown.
    proc = world.run_manager("status", config=world.agent_config(service_name="Shop"),
                             extra_env={"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/bus"})
    assert proc.returncode == 1
    lines = proc.stdout.splitlines()
    assert lines[0].startswith("service   VeltoETL-Shop: unknown: cannot reach the system bus"), proc.stdout
    assert lines[1].startswith("version   0.1.0 (built ")
    assert lines[3:] == ["update    none recorded",
                         "starts    none in the last 5m0s",
                         "rollback  none due: no update recorded",
                         "log       to standard error, kept by systemd: journalctl -u velto-etl"], proc.stdout


def test_status_shows_the_agents_own_starts(world, agents):
    # Two starts of the real agent, recorded by the agent itself.
    programdata = Path(tempfile.mkdtemp(prefix="programdata-", dir=world.workdir))
    for _ in range(2):
        agent = agents(extra_env={"PROGRAMDATA": str(programdata)})
        agent.wait_line("Service is running...", timeout=60)
        agent.interrupt()
        assert agent.wait_exit() == 0
    proc = world.run_manager("status", extra_env={"PROGRAMDATA": str(programdata),
                                                  "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/bus"})
    rows = {line[:10].strip(): line[10:] for line in proc.stdout.splitlines() if not line.startswith(" ")}
    assert rows["starts"].startswith("2 in the last 5m0s ("), proc.stdout
    assert rows["update"] == "none recorded"
    assert rows["rollback"] == "none due: no update recorded"


# --- Linux installation into a temporary root -------------------------------

def make_root():
    root = Path(tempfile.mkdtemp(prefix="velto-root-"))
    root.chmod(0o755)
    (root / "etc" / "systemd" / "system").mkdir(parents=True)
    (root / "etc" / "polkit-1" / "rules.d").mkdir(parents=True)
    for f in ("passwd", "group", "shadow", "gshadow", "login.defs"):
        if Path("/etc", f).exists():
            shutil.copy2(Path("/etc", f), root / "etc" / f)
    opt = root / "opt" / "velto-etl"
    opt.mkdir(parents=True)
    shutil.copy2(harness.manager_executable(), opt / "velto-etl")
    shutil.copy2(harness.executable(), opt / "velto-etl-service")
    return root, opt


def run_in(opt, *args):
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    return subprocess.run([str(opt / "velto-etl"), *args], cwd="/", env=env, capture_output=True, text=True,
                          timeout=60)


def account_in(root):
    for line in (root / "etc" / "passwd").read_text().splitlines():
        fields = line.split(":")
        if fields[0] == "velto-etl":
            return int(fields[2]), int(fields[3]), fields[5], fields[6]
    return None


def as_account(ids, opt, script):
    """The shell script run with the service account's rights (its ids exist
    only in the temporary root's passwd), in the agent's folder."""
    uid, gid = ids
    return subprocess.run(["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups", "sh", "-c", script],
                          cwd=opt, capture_output=True, text=True, timeout=60)


def owner_and_mode(path):
    st = path.lstat()
    return st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)


# The unit settings that systemd acts on as root, before it becomes the
# service account: none of them may name a file the account can change.
OPENED_BY_SYSTEMD = ("EnvironmentFile", "StandardInput", "StandardOutput", "StandardError", "PIDFile")


@pytest.mark.skipif(os.geteuid() != 0, reason="installing needs root")
def test_install_and_uninstall_into_a_temporary_root():
    root, opt = make_root()
    host_passwd = Path("/etc/passwd").read_text()
    try:
        (opt / "config.yaml").write_text(f"token: {TOKEN}\ndriver: pohoda\nconnection_url: /srv\nservice_name: Shop\n")
        first = run_in(opt, "install", "--root", str(root))
        assert first.returncode == 0, first.stdout + first.stderr
        assert "account velto-etl created" in first.stdout
        uid, gid, home, shell = account_in(root)
        assert (home, shell) == ("/var/lib/velto-etl", "/usr/sbin/nologin")
        # The account went into the root's files, not this system's.
        assert Path("/etc/passwd").read_text() == host_passwd
        # root runs the manager and the agent reads config.yaml: they are
        # root's, in a folder of root's where the account may add files and,
        # the folder being sticky, change only its own.
        for path, want in ((opt, (0, gid, 0o1770)), (opt / "velto-etl", (0, 0, 0o755)),
                           (opt / "config.yaml", (0, gid, 0o640)), (opt / "velto-etl-service", (uid, gid, 0o750))):
            assert owner_and_mode(path) == want, path
        manager = (opt / "velto-etl").read_bytes()
        for attempt in ("echo 'exit 0' >> velto-etl", "mv velto-etl velto-etl.old",
                        "cp /bin/true velto-etl.new && mv -f velto-etl.new velto-etl",
                        "echo 'token: mine' > config.yaml", "cp /bin/true x && mv -f x config.yaml"):
            tried = as_account((uid, gid), opt, attempt)
            assert tried.returncode != 0, (attempt, tried.stdout)
        assert (opt / "velto-etl").read_bytes() == manager
        assert owner_and_mode(opt / "velto-etl") == (0, 0, 0o755)
        assert f"token: {TOKEN}" in (opt / "config.yaml").read_text()
        # What the agent writes there itself still works: its log, and its
        # own executable replaced as an update and a rollback replace it.
        own = as_account((uid, gid), opt, "set -e; echo started >> service.log; "
                         "cp velto-etl-service velto-etl-service.new; mv velto-etl-service velto-etl-service.old; "
                         "mv velto-etl-service.new velto-etl-service; rm velto-etl-service.old; "
                         "cp velto-etl-service velto-etl-service.rollback; "
                         "mv -f velto-etl-service.rollback velto-etl-service; rm -f velto-etl.new x")
        assert own.returncode == 0, own.stderr
        assert (opt / "service.log").read_text() == "started\n"
        assert owner_and_mode(opt / "velto-etl-service")[:2] == (uid, gid)

        unit = root / "etc" / "systemd" / "system" / "velto-etl.service"
        text = unit.read_text()
        assert "Alias=VeltoETL-Shop.service\n" in text and "Alias=VeltoETL-Gateway" not in text
        assert "ExecStart=/opt/velto-etl/velto-etl-service\n" in text
        assert stat.S_IMODE(unit.stat().st_mode) == 0o644
        links = root / "etc" / "systemd" / "system"
        assert os.readlink(links / "VeltoETL-Shop.service") == "/etc/systemd/system/velto-etl.service"
        assert os.readlink(links / "multi-user.target.wants" / "velto-etl.service") == \
            "/etc/systemd/system/velto-etl.service"
        assert (root / "etc" / "polkit-1" / "rules.d" / "50-velto-etl.rules").exists()
        # The update performer's own unit comes along.
        performer = links / "velto-etl-update@.service"
        assert "ExecStart=/opt/velto-etl/velto-etl-service --perform-update " in performer.read_text()
        for written in (unit, performer):
            for line in written.read_text().splitlines():
                key, _, value = line.partition("=")
                if key.strip() in OPENED_BY_SYSTEMD:
                    assert "/var/lib/velto-etl" not in value and "/opt/velto-etl" not in value, (written.name, line)

        # The account plants links to a root-only file where root's install
        # changes owners: in place of its executable, and of a config.yaml
        # that is not there. Each is refused and the file stays root's.
        secret = root / "root-only"
        secret.write_text("root's alone\n")
        secret.chmod(0o600)
        planted = as_account((uid, gid), opt, f"rm velto-etl-service && ln -s {secret} velto-etl-service")
        assert planted.returncode == 0, planted.stderr
        refused = run_in(opt, "install", "--root", str(root))
        assert refused.returncode == 1
        assert (f"refused: {opt}/velto-etl-service is a symbolic link; velto-etl install changes no file through "
                "a link: put the file itself in its place and run it again") in refused.stderr, refused.stderr
        assert owner_and_mode(secret) == (0, 0, 0o600)
        # Where the kernel lets anyone link any file (fs.protected_hardlinks=0)
        # the account could give root's file a second name there instead.
        (opt / "velto-etl-service").unlink()
        os.link(secret, opt / "velto-etl-service")
        refused = run_in(opt, "install", "--root", str(root))
        assert refused.returncode == 1
        assert f"refused: {opt}/velto-etl-service has other names (hard links)" in refused.stderr, refused.stderr
        assert owner_and_mode(secret) == (0, 0, 0o600)
        (opt / "velto-etl-service").unlink()
        shutil.copy2(harness.executable(), opt / "velto-etl-service")
        (opt / "config.yaml").unlink()
        planted = as_account((uid, gid), opt, f"ln -s {secret} config.yaml")
        assert planted.returncode == 0, planted.stderr
        refused = run_in(opt, "install", "--root", str(root))
        assert refused.returncode == 1
        assert refused.stderr == (f"velto-etl install: fix {opt}/config.yaml first: {opt}/config.yaml is a symbolic "
                                  f"link made by another user (uid {uid}): not followed\n"), refused.stderr
        assert owner_and_mode(secret) == (0, 0, 0o600) and secret.read_text() == "root's alone\n"
        (opt / "config.yaml").unlink()

        # Again, with another service name: same account, the alias follows.
        (opt / "config.yaml").write_text(f"token: {TOKEN}\ndriver: pohoda\nconnection_url: /srv\n")
        again = run_in(opt, "install", "--root", str(root))
        assert again.returncode == 0, again.stdout + again.stderr
        assert "account velto-etl exists" in again.stdout
        assert account_in(root)[:2] == (uid, gid)
        assert sum(l.startswith("velto-etl:") for l in (root / "etc" / "passwd").read_text().splitlines()) == 1
        assert not (links / "VeltoETL-Shop.service").exists()
        assert os.readlink(links / "VeltoETL-Gateway.service") == "/etc/systemd/system/velto-etl.service"
        assert "/etc/systemd/system/velto-etl.service written" in again.stdout
        assert TOKEN not in first.stdout + again.stdout

        gone = run_in(opt, "uninstall", "--root", str(root))
        assert gone.returncode == 0, gone.stdout + gone.stderr
        assert not unit.exists() and not performer.exists()
        assert not (links / "VeltoETL-Gateway.service").is_symlink()
        assert not (links / "multi-user.target.wants" / "velto-etl.service").is_symlink()
        assert not (root / "etc" / "polkit-1" / "rules.d" / "50-velto-etl.rules").exists()
        assert (opt / "config.yaml").exists() and account_in(root)
        twice = run_in(opt, "uninstall", "--root", str(root))
        assert twice.returncode == 0 and "velto-etl.service is not installed" in twice.stdout
    finally:
        shutil.rmtree(root, ignore_errors=True)


@pytest.mark.skipif(os.geteuid() != 0, reason="installing needs root")
def test_install_refusals():
    root, opt = make_root()
    try:
        (opt / "config.yaml").write_text("driver: oracle\nconnection_url: x\n")
        bad = run_in(opt, "install", "--root", str(root))
        assert bad.returncode == 1
        assert bad.stderr.startswith(f"velto-etl install: fix {opt}/config.yaml first: configuration validation "
                                     "failed: driver must be one of"), bad.stderr
        (opt / "config.yaml").write_text("driver: pohoda\nconnection_url: x\nservice_name: My Shop\n")
        blank = run_in(opt, "install", "--root", str(root))
        assert blank.returncode == 1 and "cannot name a systemd unit" in blank.stderr
        (opt / "velto-etl-service").unlink()
        missing = run_in(opt, "install", "--root", str(root))
        assert missing.returncode == 1 and "no velto-etl-service beside velto-etl" in missing.stderr
        assert account_in(root) is None  # nothing done before the refusals
        # Without root rights.
        nobody = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                 str(opt / "velto-etl"), "install"], capture_output=True, text=True, timeout=60,
                                env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
        assert nobody.returncode == 1
        assert nobody.stderr == "velto-etl install: root rights are needed: run it with sudo\n"
    finally:
        shutil.rmtree(root, ignore_errors=True)

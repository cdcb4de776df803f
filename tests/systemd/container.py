"""A real systemd for the agent: a Debian 12 tree (tools/systemd-tree.sh,
cached outside the checkout) booted with systemd-nspawn under an overlay of
its own per test, so the cached tree stays as built. The container shares the
host's network: the dev cloud, mosquitto and MariaDB of the end-to-end tests
(tests/e2e/harness.py) run on the host's loopback and are reached from
inside. The release build's programs are copied to /opt/velto-etl and set up
by `velto-etl install`: the packaged units, the account and the polkit rule,
exactly as on a customer's machine."""

import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))

import harness  # noqa: E402
from harness import wait_for  # noqa: E402

BUILD = Path(os.environ.get("VELTO_BUILD_DIR", harness.ROOT / "build" / "systemd"))
NEXT_BUILD = Path(os.environ.get("VELTO_NEXT_BUILD_DIR", harness.ROOT / "build" / "systemd-next"))
UNIT = "velto-etl.service"
OPT = "/opt/velto-etl"
DATA = "/var/lib/velto-etl"
PATH = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class Container:
    """One boot of the cached tree: an overlay mount over it (the test's
    changes go to the upper folder), systemd-nspawn running its systemd, and
    commands run inside with nsenter."""

    def __init__(self, tree, workdir: Path, name):
        self.dir = workdir
        self.name = name
        self.root = workdir / "root"
        for d in ("root", "upper", "work"):
            (workdir / d).mkdir()
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        f"lowerdir={tree},upperdir={workdir / 'upper'},workdir={workdir / 'work'}",
                        str(self.root)], check=True)
        self.path("/etc/hostname").write_text(name + "\n")
        self.console = open(workdir / "console.log", "wb")
        # --register=no: there is no machined on this host; --keep-unit: no
        # scope of its own from a host systemd either. The tree's own clock
        # zone (UTC) and no journal linked into the host's.
        self.proc = subprocess.Popen(
            ["systemd-nspawn", "-q", "--register=no", "--keep-unit", "--link-journal=no", "--timezone=off",
             "-D", str(self.root), "-M", name, "-b"],
            stdin=subprocess.DEVNULL, stdout=self.console, stderr=subprocess.STDOUT)
        self.pid = None
        try:
            self.pid = wait_for(self._init_pid, timeout=30, what="the container's systemd")
            wait_for(lambda: self.run(["systemctl", "is-system-running"], check=False).stdout.strip()
                     in ("running", "degraded"), timeout=90, interval=0.3, what="the container's boot")
        except BaseException:
            self.close()
            raise

    def _init_pid(self):
        if self.proc.poll() is not None:
            raise RuntimeError("systemd-nspawn ended: " + (self.dir / "console.log").read_text(errors="replace"))
        try:
            children = Path(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children").read_text().split()
        except FileNotFoundError:
            return None
        for c in children:
            try:
                if Path(f"/proc/{c}/comm").read_text().strip() == "systemd":
                    return int(c)
            except FileNotFoundError:
                pass
        return None

    def run(self, argv, user=None, input=None, check=True, timeout=120):
        """ARGV run inside (all of the container's namespaces), as root or
        as USER, with a plain environment; the finished process (text)."""
        cmd = ["nsenter", "-t", str(self.pid), "-a", "--", "/usr/bin/env", "-i", PATH, "LANG=C.UTF-8"]
        if user:
            cmd += ["runuser", "-u", user, "--"]
        p = subprocess.run(cmd + list(argv), input=input, capture_output=True, text=True, timeout=timeout)
        if check and p.returncode != 0:
            raise AssertionError(f"{' '.join(argv)} (as {user or 'root'}) exited {p.returncode}:\n"
                                 f"{p.stdout}{p.stderr}")
        return p

    def path(self, inside) -> Path:
        """A path of the container as the host sees it (through the overlay)."""
        return self.root / inside.lstrip("/")

    def journal(self, *args):
        return self.run(["journalctl", "--no-pager", "-o", "short-precise", *args], check=False).stdout

    def close(self):
        if self.pid and self.proc.poll() is None:
            (self.dir / "journal.log").write_text(self.journal("-b"))
            self.run(["systemctl", "poweroff", "--no-block"], check=False, timeout=30)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                pass
        if self.proc.poll() is None:
            # Its PID 1 killed, the container's processes all go.
            if self.pid:
                os.kill(self.pid, signal.SIGKILL)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.console.close()
        subprocess.run(["umount", str(self.root)], check=False)
        if not os.path.ismount(self.root):
            shutil.rmtree(self.dir / "upper", ignore_errors=True)
            shutil.rmtree(self.dir / "work", ignore_errors=True)


class Service:
    """The agent installed in a container by its own manager, and what the
    test looks at: its journal, the data folder, the running process."""

    def __init__(self, box: Container, world):
        self.box = box
        self.world = world
        opt = box.path(OPT)
        opt.mkdir(parents=True)
        for name in ("velto-etl-service", "velto-etl"):
            shutil.copyfile(BUILD / name, opt / name)
            (opt / name).chmod(0o755)
        self.old = (opt / "velto-etl-service").read_bytes()
        self.write_config(world.agent_config())
        # The test services' certificates are trusted as a machine's own CA
        # would be: in the system's store.
        cas = box.path("/usr/local/share/ca-certificates")
        cas.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(world.cloud.ca, cas / "velto-test-cloud.crt")
        shutil.copyfile(world.broker.ca, cas / "velto-test-broker.crt")
        box.run(["update-ca-certificates"])
        missing = [l for n in ("velto-etl-service", "velto-etl")
                   for l in box.run(["ldd", f"{OPT}/{n}"]).stdout.splitlines() if "not found" in l]
        assert not missing, f"libraries missing in the tree: {missing}"
        self.install_output = box.run([f"{OPT}/velto-etl", "install"]).stdout
        self.data = box.path(DATA)

    def write_config(self, cfg):
        path = self.box.path(f"{OPT}/config.yaml")
        path.write_text("".join(f"{k}: {json.dumps(v)}\n" for k, v in cfg.items()))

    def messages(self):
        """What the service said (the journal: no log file is configured)."""
        out = self.box.run(["journalctl", "--no-pager", "-o", "cat", "-u", UNIT], check=False).stdout
        return [harness.Agent.message(l) for l in out.splitlines()]

    def wait_line(self, text, timeout=60.0, count=1, prefix=False):
        def seen():
            msgs = self.messages()
            return (sum(m.startswith(text) for m in msgs) if prefix else msgs.count(text)) >= count
        try:
            return wait_for(seen, timeout=timeout, interval=0.5, what=repr(text))
        except TimeoutError:
            raise TimeoutError(f"no line {text!r} (x{count}); the service said:\n" + "\n".join(self.messages()[-80:]))

    def systemctl(self, *args, user=None, check=True):
        return self.box.run(["systemctl", "--no-ask-password", *args], user=user, check=check)

    def show(self, prop, unit=UNIT):
        return self.systemctl("show", "-p", prop, "--value", unit).stdout.strip()

    def active(self, unit=UNIT):
        return self.systemctl("is-active", unit, check=False).stdout.strip()

    def main_pid(self):
        return int(self.show("MainPID"))

    def running_digest(self):
        """The digest of the program the service's main process runs, or
        None when it has none."""
        pid = self.main_pid()
        if not pid:
            return None
        out = self.box.run(["sha256sum", f"/proc/{pid}/exe"], check=False)
        return out.stdout.split()[0] if out.returncode == 0 else None

    def exe(self):
        return self.box.path(f"{OPT}/velto-etl-service").read_bytes()

    def state(self):
        f = self.data / "update-state.json"
        return json.loads(f.read_text()) if f.exists() else None

    def performer_log(self, job_id):
        f = self.data / "staging" / f"update-{job_id}.log"
        return f.read_text(errors="replace") if f.exists() else ""

    def texts(self):
        """Everything the programs wrote: the data folder's logs and records
        and the container's journal."""
        out = []
        if self.data.exists():
            out += [(str(f), f.read_text(errors="replace")) for f in sorted(self.data.rglob("*"))
                    if f.is_file() and f.suffix in (".log", ".json")]
        out.append(("journal", self.box.journal("-b")))
        return out

"""The x86_64 Windows build under wine64: the prefix, its service manager and
its root certificate store, driven through velto_wine_ctl.exe."""

import json
import os
import shutil
import subprocess
import threading
import time
from pathlib import Path

from harness import wait_for

BUILD = Path(os.environ.get("VELTO_WIN_BUILD_DIR", Path(__file__).resolve().parents[2] / "build" / "mingw-x86_64"))
WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver64"

# Service states as the manager reports them.
STOPPED, START_PENDING, STOP_PENDING, RUNNING = 1, 2, 3, 4
ERROR_SERVICE_SPECIFIC_ERROR = 1066
ERROR_SERVICE_REQUEST_TIMEOUT = 1053

# An install folder named as Czech customers name theirs: letters outside
# code page 1252 (r and u with caron), which a narrow file call cannot reach.
CZECH_FOLDER = "Příliš žluťoučký"


def windows_path(path) -> str:
    """A Linux path as Wine's Z: drive shows it."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def wine_env(extra=None):
    """The environment of every Windows process of a test. Wine hands the
    host's variables to Windows processes, the service manager included, so
    the ones that would change the agent's behaviour are set here and only
    here."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR", "PROGRAMDATA", "MQTT_DEBUG", "INVOCATION_ID",
                        "NOTIFY_SOCKET", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy")}
    env.setdefault("WINEPREFIX", str(BUILD.parent / "wineprefix"))
    env["WINEDEBUG"] = "-all"
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml="
    env["LC_ALL"] = "C.UTF-8"
    if extra:
        env.update(extra)
    return env


class WinePrefix:
    """The prefix, restarted for the tests so that its service manager runs
    with wine_env(); the control program keeps it up until close()."""

    def __init__(self):
        self.env = wine_env()
        self.path = Path(self.env["WINEPREFIX"])
        subprocess.run([WINESERVER, "-k"], env=self.env, check=False, stderr=subprocess.DEVNULL)
        subprocess.run([WINESERVER, "-w"], env=self.env, check=False)
        if not (self.path / "system.reg").exists():
            subprocess.run([WINE, "wineboot", "--init"], env=self.env, check=False,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            subprocess.run([WINESERVER, "-w"], env=self.env, check=False)
        self.stderr = open(self.path / "wine-tests.stderr", "wb")
        self.ctl = subprocess.Popen([WINE, str(BUILD / "velto_wine_ctl.exe")], env=self.env,
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr)
        answer = self.call("settle")
        assert answer["ok"], answer

    @property
    def service_program_data(self) -> str:
        """PROGRAMDATA as a service sees it. Wine 8's manager gives services
        C:\\users\\Public there, where Windows and Wine's own interactive
        processes have C:\\ProgramData."""
        answer = self.call("service-env", "PROGRAMDATA")
        assert answer["ok"], answer
        return answer["value"]

    def unix_path(self, windows: str) -> Path:
        """A C: path of the prefix as a Linux path."""
        assert windows[:3].upper() == "C:\\", windows
        return self.path.joinpath("drive_c", *[p for p in windows[3:].split("\\") if p])

    def call(self, *words):
        self.ctl.stdin.write((" ".join(str(w) for w in words) + "\n").encode())
        self.ctl.stdin.flush()
        line = self.ctl.stdout.readline()
        if not line:
            raise RuntimeError("velto_wine_ctl.exe ended")
        return json.loads(line)

    def query(self, name):
        answer = self.call("query", name)
        assert answer["ok"], answer
        return answer

    def wait_state(self, name, state, timeout=60.0):
        end = time.monotonic() + timeout
        while True:
            status = self.query(name)
            if status["state"] == state or time.monotonic() > end:
                return status
            time.sleep(0.1)

    def remove_service(self, name):
        """Stops and deletes the service if it exists."""
        if not self.call("query", name)["ok"]:
            return
        if self.query(name)["state"] != STOPPED:
            self.call("stop", name)
            self.wait_state(name, STOPPED)
        self.call("delete", name)

    def start(self, exe, cwd, extra_env=None):
        """Starts a Windows program as a person would: an interactive run."""
        return WineProcess([WINE, str(exe)], cwd=cwd, env=wine_env(extra_env))

    def close(self):
        if self.ctl.poll() is None:
            self.ctl.stdin.close()
            try:
                self.ctl.wait(10)
            except subprocess.TimeoutExpired:
                self.ctl.kill()
        self.stderr.close()
        subprocess.run([WINESERVER, "-k"], env=self.env, check=False, stderr=subprocess.DEVNULL)


class WineProcess:
    """A Windows program whose standard error is read as it comes."""

    def __init__(self, argv, cwd, env):
        self.lines = []
        self._cv = threading.Condition()
        self.proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in iter(self.proc.stderr.readline, b""):
            with self._cv:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\r\n"))

    def messages(self):
        with self._cv:
            return [strip_time(l) for l in self.lines]

    def wait_line(self, text, timeout=60.0):
        end = time.monotonic() + timeout
        while text not in self.messages():
            if time.monotonic() > end or self.proc.poll() is not None:
                raise TimeoutError(f"no line {text!r}; the program said:\n" + "\n".join(self.messages()[-40:]))
            time.sleep(0.1)

    def wait_exit(self, timeout=120):
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise TimeoutError("the program has not ended; it said:\n" + "\n".join(self.messages()[-40:]))
        self._reader.join(5)
        return rc

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def strip_time(line: str) -> str:
    """A log line without its date and time."""
    return line[20:] if len(line) >= 20 and line[4] == "/" and line[13] == ":" else line


def install_agent(folder: Path, config: dict) -> Path:
    """The executable and its config.yaml in a folder of their own, as an
    installation has them. Returns the executable."""
    folder.mkdir(parents=True, exist_ok=True)
    exe = folder / "velto-etl-service.exe"
    shutil.copy2(BUILD / "velto-etl-service.exe", exe)
    write_config(folder, config)
    return exe


def write_config(folder: Path, config: dict):
    """config.yaml in the folder, one key a line."""
    lines = [f"{k}: {json.dumps(v)}" for k, v in config.items()]
    (folder / "config.yaml").write_text("\n".join(lines) + "\n")


def log_messages(path: Path):
    """The lines of a log file without their date and time."""
    if not path.exists():
        return []
    return [strip_time(l) for l in path.read_text(encoding="utf-8", errors="replace").splitlines()]


def wait_log_line(path: Path, text: str, timeout=60.0, count=1):
    """The log's messages once it holds the line (count times)."""
    try:
        return wait_for(lambda: log_messages(path).count(text) >= count and log_messages(path), timeout=timeout,
                        interval=0.2, what=repr(text))
    except TimeoutError:
        raise TimeoutError(f"no line {text!r} in {path}:\n" + "\n".join(log_messages(path)[-60:]))

"""The agent's world on one machine: the dev cloud, a private mosquitto, a
private MariaDB and the real executable. Used by the end-to-end tests and by
the demo (./run demo)."""

import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SUPPORT = ROOT / "tests" / "support"

# Fixed ports: the API origin is baked into the build the tests run
# (VELTO_API_ORIGIN=https://localhost:18443, see ./run).
CLOUD_PORT = int(os.environ.get("VELTO_E2E_CLOUD_PORT", "18443"))
MQTT_PLAIN_PORT = 18883
MQTT_WSS_PORT = 18884
MARIADB_PORT = 13306

TOKEN = "gw-token-7f3a9c1e5b"
WORKSPACE = "ws-e2e"
GATEWAY = "gw-e2e"
NEW_JOB_TOPIC = f"velto/{WORKSPACE}/{GATEWAY}/jobs"
CHECK_JOBS_TOPIC = f"velto/{WORKSPACE}/{GATEWAY}/check-jobs"
DB_USER = "velto"
DB_PASSWORD = "velto-test-pw"


def gateway_record(check_topic=CHECK_JOBS_TOPIC, mqtt_key="mqtt"):
    return {
        "workspaceId": WORKSPACE,
        "id": GATEWAY,
        "name": "e2e gateway",
        mqtt_key: {
            "endpoint": f"localhost:{MQTT_WSS_PORT}",
            "authorizerName": "velto-authorizer",
            "newJobTopic": NEW_JOB_TOPIC,
            "checkJobsTopic": check_topic,
        },
    }


def extract_job(job_id, query="SELECT 1 AS one", status="PENDING", **payload):
    """A job record as the cloud publishes and lists it."""
    cmd = {"type": "EXTRACT", "payload": {"subType": "SQL", "query": query, **payload}}
    return {"id": job_id, "command": json.dumps(cmd), "status": status}


def wait_for(pred, timeout=20.0, interval=0.05, what="condition"):
    end = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() > end:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(interval)


class DevCloud:
    """The dev cloud on the API's port; on another port with certificates of
    another making (cert_dir), a server that the agent must refuse."""

    def __init__(self, workdir: Path, name="cloud", port=CLOUD_PORT, cert_dir=None):
        self.dir = workdir / name
        self.dir.mkdir(parents=True, exist_ok=True)
        self.port = port
        self.cert_dir = cert_dir
        self.start()

    def start(self):
        """Starts the server (again: same certificates, a fresh state)."""
        ready = self.dir / "ready.json"
        ready.unlink(missing_ok=True)
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", str(ROOT / "tools" / "devcloud"), "--state-dir", str(self.dir),
             "--ready-file", str(ready), "--https-port", str(self.port), "--http-port", "off",
             "--token", TOKEN, "--watch-stdin"] + (["--cert-dir", str(self.cert_dir)] if self.cert_dir else []),
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=open(self.dir / "devcloud.err", "wb"))
        wait_for(ready.exists, what="the dev cloud")
        self.info = json.loads(ready.read_text())
        self.origin = self.info["https_origin"]
        self.ca = self.info["ca"]
        self.reset()

    def control(self, method, path, body=None):
        import ssl
        ctx = ssl.create_default_context(cafile=self.ca)
        ctx.check_hostname = False  # a server made to be refused may name another host
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.origin + "/_dev/" + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, context=ctx, timeout=10) as r:
            raw = r.read()
        return json.loads(raw) if raw else None

    def reset(self, **config):
        self.control("POST", "reset")
        cfg = {"gateway": gateway_record(), "jobs": []}
        cfg.update(config)
        self.control("POST", "config", cfg)

    def configure(self, **config):
        self.control("POST", "config", config)

    def reports(self):
        return self.control("GET", "reports")

    def reports_for(self, job_id):
        return [r["report"] for r in self.reports() if r["jobId"] == job_id]

    def statuses(self, job_id):
        """The job's reports in order, "heartbeat" for a heartbeat."""
        return [r.get("status", "heartbeat") for r in self.reports_for(job_id)]

    def wait_final(self, job_id, timeout=60):
        """The job's statuses once its last one is final."""
        def final():
            s = self.statuses(job_id)
            return s if s and s[-1] in ("COMPLETED", "FAILED") else None
        return wait_for(final, timeout=timeout, interval=0.1, what=f"final report of {job_id}")

    def uploads(self):
        return self.control("GET", "uploads")

    def requests(self, path="*", method=None):
        q = f"requests?path={urllib.request.quote(path)}"
        if method:
            q += f"&method={method}"
        return self.control("GET", q)

    def add_fault(self, **fault):
        return self.control("POST", "faults", fault)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Mosquitto:
    def __init__(self, workdir: Path):
        self.dir = workdir / "mosquitto"
        self.start()

    def start(self):
        subprocess.run([str(SUPPORT / "mosquitto.sh"), "start", str(self.dir), str(MQTT_PLAIN_PORT),
                        str(MQTT_WSS_PORT), TOKEN], check=True)

    def stop(self):
        subprocess.run([str(SUPPORT / "mosquitto.sh"), "stop", str(self.dir)], check=False)

    def kill(self):
        subprocess.run([str(SUPPORT / "mosquitto.sh"), "kill", str(self.dir)], check=True)

    def _saves(self):
        try:
            return (self.dir / "mosquitto.log").read_text(errors="replace").count("Saving in-memory database")
        except FileNotFoundError:
            return 0

    def wait_saved(self):
        """Waits until a save of the broker's state that began after the call
        has ended: a broker killed then comes back with the sessions as they
        are now. The broker logs a save as it begins and saves one at a time,
        so the second save logged after the call is the first one's end."""
        saves = self._saves()
        wait_for(lambda: self._saves() >= saves + 2, timeout=10, what="the broker's autosave")

    def forget(self):
        """Stops the broker and drops its saved sessions: started again, it is
        a broker restarted without persistence."""
        subprocess.run([str(SUPPORT / "mosquitto.sh"), "forget", str(self.dir)], check=True)

    @property
    def ca(self):
        return str(self.dir / "ca.crt")

    @property
    def other_ca(self):
        return str(self.dir / "other-ca.crt")

    def publish(self, topic, payload, qos=1):
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(MQTT_PLAIN_PORT), "-u", "velto",
                        "-P", TOKEN, "-q", str(qos), "-t", topic, "-m", payload], check=True, timeout=10)

    def publish_all(self, topic, payloads, qos=1):
        """One message per payload (each a single line), from one client in one go."""
        data = "".join(p + "\n" for p in payloads).encode()
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(MQTT_PLAIN_PORT), "-u", "velto",
                        "-P", TOKEN, "-q", str(qos), "-t", topic, "-l"], input=data, check=True, timeout=60)


class MariaDB:
    def __init__(self, workdir: Path):
        self.dir = workdir / "mariadb"
        self.start()

    def start(self):
        subprocess.run([str(SUPPORT / "mariadb.sh"), "start", str(self.dir), str(MARIADB_PORT)], check=True)

    def kill(self):
        subprocess.run([str(SUPPORT / "mariadb.sh"), "kill", str(self.dir)], check=True)

    def sql(self, statements: str):
        subprocess.run(["mariadb", "--no-defaults", f"--socket={self.dir}/mysqld.sock", "-uroot", "velto"],
                       input=statements.encode(), check=True)

    def dsn(self, database="velto", params="parseTime=true"):
        q = f"?{params}" if params else ""
        return f"{DB_USER}:{DB_PASSWORD}@tcp(127.0.0.1:{MARIADB_PORT})/{database}{q}"

    def stop(self):
        subprocess.run([str(SUPPORT / "mariadb.sh"), "stop", str(self.dir)], check=False)


# The key the update tests sign their manifests with: made for the tests
# alone; the builds they run trust it (./run).
TEST_SIGNING_KEY = SUPPORT / "update-signing-test-key.pem"


def sign_manifest(folder: Path, key: Path = TEST_SIGNING_KEY):
    """Writes version.json.sig beside version.json as ./run release does: the
    raw Ed25519 signature over the file's bytes."""
    subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", str(key), "-in", str(folder / "version.json"),
                    "-out", str(folder / "version.json.sig")], check=True)


def new_signing_key(path: Path) -> Path:
    """An Ed25519 key no build trusts."""
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", str(path)], check=True,
                   stdout=subprocess.DEVNULL)
    return path


def spoilt_releases(folder: Path):
    """Ways the signed release in `folder` stops being one, each with the
    update job's failure reason: the service program's digest changed after
    signing (another program), a signature by a key no build trusts, no
    signature at all."""
    manifest, sig = folder / "version.json", folder / "version.json.sig"

    def changed_after_signing():
        sign_manifest(folder)
        doc = json.loads(manifest.read_text())
        doc["files"]["service"]["hash"] = hashlib.sha256(b"another program").hexdigest()
        manifest.write_text(json.dumps(doc))

    def unknown_key():
        sign_manifest(folder, new_signing_key(folder.parent / "unknown-key.pem"))

    return [("changed after signing", changed_after_signing, "update manifest signature does not verify"),
            ("signed by an unknown key", unknown_key, "update manifest signature does not verify"),
            ("no signature", lambda: sig.unlink(missing_ok=True), "update manifest signature is missing")]


def executable():
    build = Path(os.environ.get("VELTO_BUILD_DIR", ROOT / "build" / "asan"))
    return build / "velto-etl-service"


def manager_executable():
    """The manager program, built beside the agent."""
    return executable().parent / "velto-etl"


def program_folder(workdir: Path, cloud, broker, config, ca_bundle=None, extra_env=None):
    """A folder of its own holding config.yaml (a dict of settings, or the
    file's text as it is) and a CA bundle, and the environment to run the
    programs in from there (the folder is the working-directory candidate)."""
    folder = Path(tempfile.mkdtemp(prefix="agent-", dir=workdir))
    if isinstance(config, str):
        text = config
    else:
        text = "\n".join(f"{k}: {json.dumps(v)}" for k, v in config.items()) + "\n"
    (folder / "config.yaml").write_text(text)
    bundle = folder / "ca-bundle.crt"
    if ca_bundle is None:
        bundle.write_text(Path(cloud.ca).read_text() + Path(broker.ca).read_text())
    else:
        bundle.write_text("".join(Path(p).read_text() for p in ca_bundle))
    env = {k: v for k, v in os.environ.items()
           if k not in ("INVOCATION_ID", "NOTIFY_SOCKET", "MQTT_DEBUG", "SSL_CERT_DIR")}
    env["SSL_CERT_FILE"] = str(bundle)
    env["PROGRAMDATA"] = str(folder / "programdata")
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    if extra_env:
        env.update(extra_env)
    return folder, env


class Agent:
    """The real executable, run interactively in a folder of its own that
    holds its config.yaml (the working-directory candidate)."""

    def __init__(self, workdir: Path, cloud: DevCloud, broker: Mosquitto, config: dict, extra_env=None,
                 ca_bundle=None):
        self.dir, env = program_folder(workdir, cloud, broker, config, ca_bundle, extra_env)
        self.stdout = []
        self.stderr = []
        self._cv = threading.Condition()
        self.proc = subprocess.Popen([str(executable())], cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self.stdout), daemon=True),
                         threading.Thread(target=self._read, args=(self.proc.stderr, self.stderr), daemon=True)]
        for t in self._readers:
            t.start()

    def _read(self, stream, sink):
        for raw in iter(stream.readline, b""):
            with self._cv:
                sink.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cv.notify_all()

    @staticmethod
    def message(line):
        # "2006/01/02 15:04:05 message"
        return line[20:] if len(line) >= 20 and line[4] == "/" and line[13] == ":" else line

    def messages(self):
        with self._cv:
            return [self.message(l) for l in self.stderr]

    def wait_line(self, text, timeout=30.0, prefix=False):
        def found():
            for m in self.messages():
                if (m.startswith(text) if prefix else m == text):
                    return m
            return None
        try:
            return wait_for(found, timeout=timeout, what=repr(text))
        except TimeoutError:
            raise TimeoutError(f"no line {text!r}; agent said:\n" + "\n".join(self.messages()[-60:]))

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def wait_exit(self, timeout=60):
        rc = self.proc.wait(timeout)
        for t in self._readers:
            t.join(5)
        return rc

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for t in self._readers:
            t.join(5)

    def all_output(self):
        with self._cv:
            return "\n".join(self.stdout + self.stderr)


class NotifySocket:
    """systemd's notification socket, as the service manager hands it to a
    service run (with an invocation id)."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.settimeout(60)
        self.env = {"NOTIFY_SOCKET": path, "INVOCATION_ID": "e2e-test"}

    def recv(self):
        return self.sock.recv(4096).decode()

    def drain(self):
        """Every message already queued."""
        out = []
        self.sock.setblocking(False)
        try:
            while True:
                out.append(self.recv())
        except BlockingIOError:
            return out
        finally:
            self.sock.settimeout(60)

    def close(self):
        self.sock.close()


def running_agent(start, **kw):
    """An agent started with start(**kw), once its run loop is up."""
    a = start(**kw)
    a.wait_line("Service is running...")
    return a


def stop_agent(a):
    """Interrupts the agent and checks that it exits cleanly."""
    a.interrupt()
    assert a.wait_exit() == 0


class World:
    """The services one run needs, started together and stopped together."""

    def __init__(self, with_db=True):
        self.workdir = Path(tempfile.mkdtemp(prefix="velto-e2e-"))
        self._stops = []
        try:
            self.cloud = DevCloud(self.workdir)
            self._stops.append(self.cloud.stop)
            self.broker = Mosquitto(self.workdir)
            self._stops.append(self.broker.stop)
            self.db = None
            if with_db:
                self.db = MariaDB(self.workdir)
                self._stops.append(self.db.stop)
        except BaseException:
            self.close()
            raise

    def agent_config(self, **over):
        cfg = {"token": TOKEN, "driver": "mysql",
               "connection_url": self.db.dsn() if self.db else "u:p@tcp(127.0.0.1:1)/none"}
        cfg.update(over)
        return cfg

    def start_agent(self, config=None, **kw):
        return Agent(self.workdir, self.cloud, self.broker, config or self.agent_config(), **kw)

    def run_manager(self, *args, config=None, ca_bundle=None, extra_env=None, timeout=120):
        """Runs velto-etl with ARGS in a program folder of its own; returns
        the finished process (text output)."""
        folder, env = program_folder(self.workdir, self.cloud, self.broker,
                                     self.agent_config() if config is None else config, ca_bundle, extra_env)
        return subprocess.run([str(manager_executable()), *args], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=timeout)

    def close(self):
        for stop in reversed(self._stops):
            stop()
        self._stops.clear()
        shutil.rmtree(self.workdir, ignore_errors=True)

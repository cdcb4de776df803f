"""A private squid on a loopback port for the proxy tests: an HTTP proxy that
tunnels (CONNECT) to any port and logs each tunnel when it closes."""

import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path

from harness import wait_for

SQUID_PORT = 13128


def _listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


class Squid:
    def __init__(self, port=SQUID_PORT):
        # Squid started as root works as the user "proxy": a folder of its
        # own that it can reach and write.
        self.dir = Path(tempfile.mkdtemp(prefix="velto-squid-"))
        self.dir.chmod(0o777)
        self.port = port
        self.address = f"127.0.0.1:{port}"
        self.url = f"http://{self.address}"
        self.access_log = self.dir / "access.log"
        conf = self.dir / "squid.conf"
        conf.write_text("\n".join([
            f"http_port 127.0.0.1:{port}",
            f"pid_filename {self.dir}/squid.pid",
            f"access_log stdio:{self.access_log}",
            f"cache_log {self.dir}/cache.log",
            "cache_store_log none",
            f"coredump_dir {self.dir}",
            "cache deny all",
            "http_access allow localhost",
            "http_access deny all",
            "shutdown_lifetime 0 seconds",
        ]) + "\n")
        self.proc = subprocess.Popen(["/usr/sbin/squid", "-N", "-f", str(conf)], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=open(self.dir / "squid.err", "wb"))
        try:
            wait_for(lambda: _listening(port) or self.proc.poll() is not None, timeout=20, what="squid")
            if self.proc.poll() is not None:
                raise RuntimeError("squid did not start: " + (self.dir / "squid.err").read_text())
        except BaseException:
            self.stop()
            raise

    def tunnels(self):
        """The targets of the tunnels closed so far, in order ("host:port")."""
        if not self.access_log.exists():
            return []
        out = []
        for line in self.access_log.read_text().splitlines():
            fields = line.split()
            if len(fields) > 6 and fields[5] == "CONNECT":
                out.append(fields[6])
        return out

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        end = time.monotonic() + 10
        while _listening(self.port) and time.monotonic() < end:
            time.sleep(0.1)
        shutil.rmtree(self.dir, ignore_errors=True)

#!/usr/bin/python3
"""End-to-end extract benchmark.

Extracts a table of mixed column types from a private MariaDB through
runExtractJob (bench/extract/extract_driver.cpp) into the dev cloud's storage
on loopback, and measures in the same run, on the same data, two anchors:

  A  mariadb --quick --batch -e 'SELECT * FROM t' > /dev/null
  B  curl PUTting the same parts, one after another, to the same storage

Targets: extract wall time <= 1.0 x (A + B); peak RSS of the extracting
process under 40 MB; peak RSS at the small and at the full row count within
10 % of each other.

    /usr/bin/python3 bench/extract/run.py [--rows 1000000] [--small-rows 100000]
        [--repeat 3] [--build-dir DIR | --driver PATH] [--work-dir DIR] [--json FILE]

Without --driver the driver is built (Release, no sanitizers) in --build-dir.
"""

import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
TOKEN = "bench-token"
USER, PASSWORD, DATABASE = "velto", "velto-test-pw", "velto"
PART_SIZE = 8 * 1024 * 1024

TABLE = """
DROP TABLE IF EXISTS t;
CREATE TABLE t (
  id INT PRIMARY KEY,
  big BIGINT NOT NULL,
  amount DECIMAL(12,2) NOT NULL,
  ratio DOUBLE NOT NULL,
  name VARCHAR(64) NOT NULL,
  created DATETIME NOT NULL,
  day DATE NOT NULL,
  note TEXT NULL,
  flag TINYINT(1) NOT NULL
) ENGINE=InnoDB;
INSERT INTO t
SELECT seq,
       CAST(seq AS SIGNED) * 1000003 - 500000000000,
       CAST(seq % 2000000 AS SIGNED) / 100 - 5000,
       seq / 7,
       CONCAT('name "', seq, '" \\\\ \u017elu\u0165ou\u010dk\u00fd k\u016f\u0148 ', seq % 97),
       TIMESTAMP('2020-01-01 00:00:00') + INTERVAL seq SECOND,
       DATE('2020-01-01') + INTERVAL (seq % 3650) DAY,
       IF(seq % 10 = 0, NULL, CONCAT('line one\\nline two ', seq, '\\r\\nend')),
       seq % 2
FROM seq_1_to_{rows};
"""


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def build_driver(build_dir):
    """Builds velto_bench_extract (Release, no sanitizers) in build_dir."""
    subprocess.run(["cmake", "-S", SOURCE, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DVELTO_SANITIZE=", "-DVELTO_TESTS=OFF", "-DVELTO_BENCH=ON"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", "velto_bench_extract", "-j2"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "velto_bench_extract")


class MariaDb:
    def __init__(self, work):
        self.dir = os.path.join(work, "mariadb")
        self.port = free_port()
        self.script = os.path.join(SOURCE, "tests", "support", "mariadb.sh")

    def __enter__(self):
        subprocess.run(["bash", self.script, "start", self.dir, str(self.port)], check=True)
        return self

    def __exit__(self, *exc):
        subprocess.run(["bash", self.script, "stop", self.dir], check=False)

    def sql(self, text):
        subprocess.run(["mariadb", "--no-defaults", "--default-character-set=utf8mb4", f"--socket={self.dir}/mysqld.sock",
                        "-uroot", DATABASE],
                       input=text.encode(), check=True)

    def dsn(self):
        return f"{USER}:{PASSWORD}@tcp(127.0.0.1:{self.port})/{DATABASE}"


class DevCloud:
    def __init__(self, work):
        self.dir = os.path.join(work, "devcloud")

    def __enter__(self):
        os.makedirs(self.dir, exist_ok=True)
        ready = os.path.join(self.dir, "ready.json")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(SOURCE, "tools", "devcloud"), "--state-dir", self.dir,
             "--ready-file", ready, "--watch-stdin", "--https-port", "off", "--token", TOKEN],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        deadline = time.time() + 30
        while not os.path.exists(ready):
            if self.proc.poll() is not None or time.time() > deadline:
                raise SystemExit("devcloud did not start")
            time.sleep(0.05)
        with open(ready) as f:
            self.origin = json.load(f)["http_origin"]
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        self.proc.wait(10)

    def call(self, method, path, value=None, token=TOKEN):
        data = None if value is None else json.dumps(value).encode()
        req = urllib.request.Request(self.origin + path, data=data, method=method)
        if token:
            req.add_header("Authorization", token)
        with urllib.request.urlopen(req) as r:
            return json.loads(r.read() or b"null")

    def control(self, method, path, value=None):
        return self.call(method, "/_dev/" + path, value, token=None)


def timed(cmd, **kw):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, **kw)
    return time.perf_counter() - start


def anchor_a(db):
    env = dict(os.environ, MYSQL_PWD=PASSWORD)
    with open(os.devnull, "wb") as null:
        return timed(["mariadb", "--no-defaults", "-h127.0.0.1", f"-P{db.port}", f"-u{USER}", DATABASE,
                      "--quick", "--batch", "-e", "SELECT * FROM t"], stdout=null, env=env)


def extract(driver, db, cloud, work, query, job):
    result = os.path.join(work, "result.json")
    start = time.perf_counter()
    with open(os.devnull, "wb") as null:
        rc = subprocess.run([driver, "--api", cloud.origin, "--token", TOKEN, "--dsn", db.dsn(), "--query", query,
                             "--job-id", job, "--result", result], stdout=null, stderr=null).returncode
    wall = time.perf_counter() - start
    with open(result) as f:
        res = json.load(f)
    if rc != 0 or res["error"]:
        raise SystemExit(f"extract failed: {res['error']}")
    return wall, res


def split_parts(path, work):
    parts = []
    with open(path, "rb") as f:
        n = 0
        while True:
            chunk = f.read(PART_SIZE)
            if not chunk and n:
                break
            n += 1
            p = os.path.join(work, f"part.{n}")
            with open(p, "wb") as out:
                out.write(chunk)
            parts.append(p)
            if len(chunk) < PART_SIZE:
                break
    return parts


def anchor_b(cloud, parts):
    init = cloud.call("POST", "/jobs/anchor-b/multipart/init")
    uid = init["uploadId"]
    cmd = ["curl"]
    for n, p in enumerate(parts, 1):
        url = cloud.call("GET", f"/jobs/anchor-b/multipart/{uid}/part/{n}")["url"]
        if n > 1:
            cmd.append("--next")
        cmd += ["-s", "-f", "-o", "/dev/null", "-T", p, url]
    return timed(cmd)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rows", type=int, default=1000000)
    ap.add_argument("--small-rows", type=int, default=100000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--build-dir", default=os.path.join(SOURCE, "build", "bench"))
    ap.add_argument("--driver", help="an already built velto_bench_extract")
    ap.add_argument("--work-dir", help="scratch folder (default: a new temporary one, removed at the end)")
    ap.add_argument("--json", help="also write the figures here")
    args = ap.parse_args()

    driver = args.driver or build_driver(args.build_dir)
    work = args.work_dir or tempfile.mkdtemp(prefix="velto-bench-extract-")
    os.makedirs(work, exist_ok=True)
    try:
        with MariaDb(work) as db, DevCloud(work) as cloud:
            log(f"filling t with {args.rows} rows")
            db.sql(TABLE.replace("{rows}", str(args.rows)))
            db.sql("ANALYZE TABLE t;")

            a_runs, b_runs, x_runs, rss_full, rss_small = [], [], [], [], []
            # Warm the server's buffer pool and the page cache once.
            anchor_a(db)
            for i in range(args.repeat):
                a_runs.append(anchor_a(db))
                cloud.control("POST", "reset")
                wall, res = extract(driver, db, cloud, work, "SELECT * FROM t", f"bench-{i}")
                x_runs.append(wall)
                rss_full.append(res["maxrss_kb"])
                (up,) = cloud.control("GET", "uploads")
                size = up["size"]
                parts = split_parts(up["object"], work)
                cloud.control("POST", "reset")
                b_runs.append(anchor_b(cloud, parts))
                for p in parts:
                    os.remove(p)
                cloud.control("POST", "reset")
                _, small = extract(driver, db, cloud, work, f"SELECT * FROM t WHERE id <= {args.small_rows}",
                                   f"bench-small-{i}")
                rss_small.append(small["maxrss_kb"])
                log(f"run {i + 1}: A {a_runs[-1]:.2f} s, B {b_runs[-1]:.2f} s, extract {wall:.2f} s "
                    f"({size} bytes, {len(parts)} parts), RSS {res['maxrss_kb'] / 1024:.1f} MiB / "
                    f"{small['maxrss_kb'] / 1024:.1f} MiB")
    finally:
        if not args.work_dir:
            shutil.rmtree(work, ignore_errors=True)

    a, b, x = statistics.median(a_runs), statistics.median(b_runs), statistics.median(x_runs)
    full_mb, small_mb = max(rss_full) / 1024, max(rss_small) / 1024
    spread = abs(full_mb - small_mb) / min(full_mb, small_mb) * 100
    figures = {
        "rows": args.rows, "small_rows": args.small_rows, "bytes": size,
        "A_seconds": round(a, 3), "B_seconds": round(b, 3), "extract_seconds": round(x, 3),
        "ratio_to_A_plus_B": round(x / (a + b), 3),
        "peak_rss_mib": round(full_mb, 1), "peak_rss_small_mib": round(small_mb, 1),
        "rss_difference_percent": round(spread, 1),
    }
    checks = [
        ("extract <= 1.0 x (A + B)", x <= a + b),
        ("peak RSS < 40 MB", full_mb * 1024 * 1024 < 40e6),
        ("RSS small vs full within 10 %", spread <= 10),
    ]
    print(json.dumps(figures, indent=2))
    for name, ok in checks:
        print(f"{'ok  ' if ok else 'MISS'} {name}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=2)
    return 0 if all(ok for _, ok in checks) else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Query-to-JSON-lines benchmark.

Fills a table of mixed column types (INT, BIGINT, DECIMAL(12,2), DOUBLE,
VARCHAR(64) with quotes, backslashes and non-ASCII text, DATETIME, DATE,
nullable TEXT with line breaks, TINYINT(1)) in a private MariaDB, then times in
the same run, on the same data:

  A  mariadb --quick --batch -e 'SELECT * FROM t' > /dev/null
  S  ExecuteSQL into a sink that only counts (bench/sql/sql_driver.cpp)

Targets: S <= 0.6 x A; peak RSS of the ExecuteSQL process under 16 MB, and
within 10 % between the small and the full row count.

    /usr/bin/python3 bench/sql/run.py [--rows 1000000] [--small-rows 100000]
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

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MARIADB_SH = os.path.join(ROOT, "tests", "support", "mariadb.sh")
USER, PASSWORD, DATABASE = "velto", "velto-test-pw", "velto"

FILL_SQL = """
DROP TABLE IF EXISTS t;
CREATE TABLE t (
  id INT PRIMARY KEY, big BIGINT, amount DECIMAL(12,2), ratio DOUBLE, name VARCHAR(64),
  created DATETIME, day DATE, note TEXT NULL, flag TINYINT(1));
DROP TABLE IF EXISTS digits;
CREATE TABLE digits (d INT);
INSERT INTO digits VALUES (0),(1),(2),(3),(4),(5),(6),(7),(8),(9);
INSERT INTO t
SELECT n, n * 1000003 - 500000000000, (n % 1000000) / 100 - 4000, n / 7e0,
       CONCAT('name "', n, '" \\\\ back \u017elu\u0165ou\u010dk\u00fd k\u016f\u0148 ', n % 97),
       TIMESTAMP '2020-01-01 00:00:00' + INTERVAL n SECOND, DATE '2020-01-01' + INTERVAL (n % 3650) DAY,
       IF(n % 3 = 0, NULL, CONCAT('line one ', n, '\\nline two\\r\\n\\tend')), n % 2
FROM (SELECT a.d + 10 * b.d + 100 * c.d + 1000 * d.d + 10000 * e.d + 100000 * f.d + 1000000 * g.d AS n
      FROM digits a, digits b, digits c, digits d, digits e, digits f, digits g) s
WHERE n < {rows};
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def build_driver(build_dir):
    # The libcurl the agent ships with (built once and cached).
    curl = subprocess.run([os.path.join(ROOT, "tools", "linux-deps.sh")], check=True, stdout=subprocess.PIPE, text=True)
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DVELTO_SANITIZE=", "-DVELTO_TESTS=OFF", "-DVELTO_BENCH=ON",
                    f"-DVELTO_CURL_ROOT={curl.stdout.strip()}"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", "velto_bench_sql", "-j2"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "velto_bench_sql")


def mariadb(port, *args, **kw):
    return subprocess.run(["mariadb", "--no-defaults", "-h127.0.0.1", f"-P{port}", f"-u{USER}",
                           f"-p{PASSWORD}", DATABASE, *args], check=True, **kw)


def time_anchor(port, query):
    start = time.monotonic()
    mariadb(port, "--quick", "--batch", "-e", query, stdout=subprocess.DEVNULL)
    return time.monotonic() - start


def run_driver(driver, port, query):
    dsn = f"{USER}:{PASSWORD}@tcp(127.0.0.1:{port})/{DATABASE}"
    out = subprocess.run([driver, "--dsn", dsn, "--query", query], check=False, capture_output=True, text=True)
    result = json.loads(out.stdout)
    if result["error"]:
        raise SystemExit(f"ExecuteSQL failed: {result['error']}")
    return result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--small-rows", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "bench"))
    ap.add_argument("--driver")
    ap.add_argument("--work-dir")
    ap.add_argument("--json")
    args = ap.parse_args()

    driver = args.driver or build_driver(args.build_dir)
    work = args.work_dir or tempfile.mkdtemp(prefix="velto-bench-sql-")
    port = free_port()
    subprocess.run(["bash", MARIADB_SH, "start", work, str(port)], check=True)
    try:
        mariadb(port, "-e", FILL_SQL.format(rows=args.rows))
        full = "SELECT * FROM t"
        small = f"SELECT * FROM t WHERE id < {args.small_rows}"
        time_anchor(port, full)  # warm the buffer pool

        anchors, runs, small_runs = [], [], []
        for _ in range(args.repeat):
            anchors.append(time_anchor(port, full))
            runs.append(run_driver(driver, port, full))
            small_runs.append(run_driver(driver, port, small))

        anchor = statistics.median(anchors)
        seconds = statistics.median(r["seconds"] for r in runs)
        rss_full = max(r["maxrss_kb"] for r in runs)
        rss_small = max(r["maxrss_kb"] for r in small_runs)
        report = {
            "rows": args.rows,
            "lines": runs[0]["lines"],
            "bytes": runs[0]["bytes"],
            "mariadb_cli_seconds": round(anchor, 3),
            "execute_sql_seconds": round(seconds, 3),
            "ratio": round(seconds / anchor, 3),
            "rows_per_second": round(args.rows / seconds),
            "maxrss_kb": rss_full,
            "maxrss_kb_small": rss_small,
            "targets": {
                "ratio_at_most_0.6": seconds <= 0.6 * anchor,
                "rss_under_16mb": rss_full < 16 * 1024,
                "rss_flat": abs(rss_full - rss_small) <= 0.1 * rss_small,
            },
        }
        print(json.dumps(report, indent=2))
        if args.json:
            with open(args.json, "w") as f:
                json.dump(report, f, indent=2)
        return 0 if all(report["targets"].values()) else 1
    finally:
        subprocess.run(["bash", MARIADB_SH, "stop", work], check=False)
        if not args.work_dir:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""End-to-end extract benchmark, in three modes.

agent (the default): the real velto-etl-service (a Release build) as the
end-to-end tests run it: a job over MQTT, the 1,000,000-row table in MariaDB,
the parts over TLS to the dev cloud's storage (tools/devcloud, through
timed_devcloud.py, which also notes when each part's body has been read).
Each repeat measures in the same run, on the same data:

  A  mariadb --quick --batch -e 'SELECT * FROM t' > /dev/null
  B  curl PUTting the same parts, one after another over one connection, to
     the same storage over TLS (the upload floor)

and the extract's wall time (started report to final report as the cloud
received them), the agent's CPU time, and where the part path spends its
time (part-URL request to PUT head, the PUTs themselves, a part received to
the next part's URL request). Target: median extract <= 0.8 x (A + B).
It runs itself inside a private network namespace (unshare -n, as root):
the end-to-end world's ports are fixed.

parts: the part path alone, no database: velto_bench_extract --file (the
agent's uploader reading a file) against curl PUTting the same parts, over
TLS, alternately.

driver: runExtractJob in velto_bench_extract over plain HTTP, with peak RSS
at a small and the full row count (targets: extract <= 1.0 x (A + B), peak
under 40 MB, both peaks within 10 %).

    /usr/bin/python3 bench/extract/run.py [--mode agent|parts|driver] [--rows 1000000]
        [--repeat N] [--build-dir DIR | --exe PATH | --driver PATH] [--work-dir DIR] [--json FILE]

Without --exe / --driver the program is built (Release, no sanitizers) in
--build-dir.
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


def curl_root_flag():
    """The libcurl the agent ships with (tools/linux-deps.sh, built once and cached)."""
    out = subprocess.run([os.path.join(SOURCE, "tools", "linux-deps.sh")], check=True, stdout=subprocess.PIPE, text=True)
    return f"-DVELTO_CURL_ROOT={out.stdout.strip()}"


def build_driver(build_dir):
    """Builds velto_bench_extract (Release, no sanitizers) in build_dir."""
    subprocess.run(["cmake", "-S", SOURCE, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DVELTO_SANITIZE=", "-DVELTO_TESTS=OFF", "-DVELTO_BENCH=ON", curl_root_flag()], check=True,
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


def driver_main(args):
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


# ---- the real executable, one MQTT job at a time ----

NETNS_MARK = "VELTO_BENCH_NETNS"


def build_agent(build_dir, api_origin):
    """Builds velto-etl-service (Release, no sanitizers) for the given API origin."""
    subprocess.run(["cmake", "-S", SOURCE, "-B", build_dir, "-G", "Ninja", "-Wno-dev", "-DCMAKE_BUILD_TYPE=Release",
                    "-DVELTO_SANITIZE=", "-DVELTO_TESTS=OFF", f"-DVELTO_API_ORIGIN={api_origin}", curl_root_flag()],
                   check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", "velto-etl-service", "-j2"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "velto-etl-service")


def cpu_seconds(pid):
    """User plus system time the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def timed_cloud_class(harness):
    """The harness's dev cloud, run through timed_devcloud.py."""

    class TimedCloud(harness.DevCloud):
        def __init__(self, workdir):
            self.dir = workdir / "cloud"
            self.dir.mkdir(parents=True, exist_ok=True)
            ready = self.dir / "ready.json"
            self.proc = subprocess.Popen(
                ["/usr/bin/python3", os.path.join(HERE, "timed_devcloud.py"), "--state-dir", str(self.dir),
                 "--ready-file", str(ready), "--https-port", str(harness.CLOUD_PORT), "--http-port", "off",
                 "--token", harness.TOKEN, "--watch-stdin"],
                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            harness.wait_for(ready.exists, what="the dev cloud")
            self.info = json.loads(ready.read_text())
            self.origin = self.info["https_origin"]
            self.ca = self.info["ca"]
            self.reset()

    return TimedCloud


def in_private_netns(argv_extra):
    """Runs this script again inside a private network namespace (the
    end-to-end world's ports are fixed); returns only when already in one."""
    if os.environ.get(NETNS_MARK):
        return
    os.environ[NETNS_MARK] = "1"
    os.execvp("unshare", ["unshare", "-n", "bash", "-c", 'ip link set lo up && exec "$0" "$@"',
                          sys.executable, os.path.abspath(__file__), *sys.argv[1:], *argv_extra])


def agent_main(args):
    if not os.environ.get(NETNS_MARK):
        # The end-to-end world has fixed ports (the API origin is baked into
        # the build): a private network namespace keeps them apart from
        # anyone else's tests.
        extra = []
        if not args.exe:
            sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
            import harness
            extra = ["--exe", build_agent(args.build_dir, f"https://localhost:{harness.CLOUD_PORT}")]
        in_private_netns(extra)

    sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
    import harness
    os.environ["VELTO_BUILD_DIR"] = os.path.dirname(os.path.abspath(args.exe))

    harness.DevCloud = timed_cloud_class(harness)
    work = args.work_dir or tempfile.mkdtemp(prefix="velto-bench-extract-")
    os.makedirs(work, exist_ok=True)
    world = harness.World(with_db=True)
    # With a baseline, each repeat runs the job once on each executable (in
    # turn first), each in an agent of its own started for it.
    exes = [("agent", os.path.abspath(args.exe))]
    if args.baseline_exe:
        exes.append(("baseline", os.path.abspath(args.baseline_exe)))
    agent = None
    load_before = os.getloadavg()
    runs = {label: [] for label, _ in exes}
    anchors = []
    cloud = world.cloud

    def start_agent(exe):
        os.environ["VELTO_BUILD_DIR"] = os.path.dirname(exe)
        started = world.start_agent(extra_env={"ASAN_OPTIONS": ""})
        started.wait_line("Service is running...")
        return started

    def stop_agent(running):
        running.interrupt()
        running.wait_exit(60)

    def measure(running, job, split):
        """One extraction job on the running agent; its figures and, when
        split, the uploaded object's parts (files in work)."""
        pid = running.proc.pid
        cloud.reset()
        cmd = {"type": "EXTRACT", "payload": {"subType": "SQL", "query": "SELECT * FROM t"}}
        cpu0 = cpu_seconds(pid)
        published = time.time()
        world.broker.publish(harness.NEW_JOB_TOPIC,
                             json.dumps({"id": job, "command": json.dumps(cmd), "status": "PENDING"}))
        final = harness.wait_for(
            lambda: [r for r in cloud.requests(f"/jobs/{job}", "PUT")
                     if json.loads(r["body"]).get("status") in ("COMPLETED", "FAILED")],
            timeout=600, interval=0.1, what=f"the final report of {job}")[0]
        cpu = cpu_seconds(pid) - cpu0
        if json.loads(final["body"])["status"] != "COMPLETED":
            raise SystemExit(f"{job} failed: {final['body']}")
        started = cloud.requests(f"/jobs/{job}", "PUT")[0]
        api = cloud.requests(f"/jobs/{job}*")
        urls = {int(r["path"].rsplit("/", 1)[1]): r["time"]
                for r in cloud.requests(f"/jobs/{job}/multipart/*/part/*", "GET")}
        puts = {int(r["path"].split("?")[0].rsplit("/", 1)[1]): r
                for r in cloud.requests("/storage/*", "PUT")}
        (complete,) = cloud.requests(f"/jobs/{job}/multipart/complete", "POST")
        (up,) = cloud.control("GET", "uploads")
        with open(up["object"], "rb") as f:
            lines = sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 20), b""))
        if lines != args.rows:
            raise SystemExit(f"{job}: {lines} lines uploaded, expected {args.rows}")
        parts = split_parts(up["object"], work) if split else None
        os.remove(up["object"])
        return {
            "extract": final["time"] - started["time"],
            "publish_to_final": final["time"] - published,
            "cpu": cpu,
            # part-URL request to part received, and the PUT alone
            "parts_url_to_received": sum(puts[n]["done"] - urls[n] for n in puts),
            "parts_put": sum(p["done"] - p["time"] for p in puts.values()),
            # where the rest goes, as the cloud sees it: part-URL request to
            # the PUT's head, and a part received to the next part's URL
            # request (after the last part, the completion request). An
            # agent that asks for a part's URL once the part's first bytes
            # have come shows the reading of the part in the first of them,
            # one that asks when the part is complete in the second.
            "parts_url_to_put": sum(puts[n]["time"] - urls[n] for n in puts),
            "parts_between": sum((urls[n + 1] if n + 1 in urls else complete["time"]) - puts[n]["done"]
                                 for n in puts),
            "first_url_after_start": urls[1] - started["time"],
            "parts": len(puts), "bytes": up["size"],
            # each a TCP connection and a TLS handshake
            "put_connections": len({tuple(p["client"]) for p in puts.values()}),
            "api_connections": len({tuple(r["client"]) for r in api}),
        }, parts

    try:
        log(f"filling t with {args.rows} rows")
        world.db.sql(TABLE.replace("{rows}", str(args.rows)))
        world.db.sql("ANALYZE TABLE t;")
        if len(exes) == 1:
            agent = start_agent(exes[0][1])
        db = type("Db", (), {"port": harness.MARIADB_PORT})()
        anchor_a(db)  # warms the server's buffer pool and the page cache

        for i in range(args.repeat):
            a = anchor_a(db)
            parts = None
            for label, exe in (exes if i % 2 == 0 else exes[::-1]):
                if len(exes) > 1:
                    agent = start_agent(exe)
                run, got = measure(agent, f"bench-{i}-{label}", split=parts is None)
                if len(exes) > 1:
                    stop_agent(agent)
                    agent = None
                parts = parts or got
                run["A"] = a
                runs[label].append(run)
                log(f"run {i + 1} {label}: extract {run['extract']:.2f} s, CPU {run['cpu']:.2f} s; parts: "
                    f"{run['parts_url_to_received']:.2f} s URL to received, {run['parts_put']:.2f} s PUT, "
                    f"{run['parts_url_to_put']:.3f} s URL to PUT head, {run['parts_between']:.2f} s received to "
                    f"next URL, {run['first_url_after_start']:.2f} s start to first URL ({run['parts']} parts, "
                    f"{run['bytes']} bytes); connections: {run['put_connections']} for the parts, "
                    f"{run['api_connections']} for the API")

            cloud.reset()
            b, b_put = anchor_b_tls(cloud, parts)
            for p in parts:
                os.remove(p)
            anchors.append({"A": a, "B": b, "B_put": b_put, "load": os.getloadavg()[0]})
            for label in runs:
                runs[label][-1].update(B=b, B_put=b_put)
            log(f"run {i + 1}: A {a:.2f} s, B {b:.2f} s (curl PUT {b_put:.2f} s); "
                + ", ".join(f"{label} x {runs[label][-1]['extract'] / (a + b):.2f} of A + B" for label in runs)
                + f"; load {os.getloadavg()[0]:.1f}")
        if agent:
            stop_agent(agent)
    finally:
        if agent:
            agent.stop()
        world.close()
        if not args.work_dir:
            shutil.rmtree(work, ignore_errors=True)

    figures = {"rows": args.rows, "repeats": args.repeat, "load_average_before": load_before,
               "load_average_after": os.getloadavg(), "anchors": anchors}
    ok = True
    for label, rs in runs.items():
        med = {k: statistics.median(r[k] for r in rs) for k in rs[0]}
        target = 0.8 * (med["A"] + med["B"])
        figures[label] = {
            "exe": dict(exes)[label], "bytes": rs[-1]["bytes"], "parts": rs[-1]["parts"],
            "median_seconds": {k: round(v, 3) for k, v in med.items() if k not in ("parts", "bytes")},
            "ratio_to_A_plus_B": round(med["extract"] / (med["A"] + med["B"]), 3),
            "agent_parts_over_curl": round(med["parts_url_to_received"] / med["B_put"], 3),
            "runs": rs,
        }
        print(f"{label} ({dict(exes)[label]})")
        print(f"{'run':>4} {'A s':>6} {'B s':>6} {'extract s':>10} {'/(A+B)':>7} {'CPU s':>6} "
              f"{'URL->recv s':>12} {'agent PUT s':>12} {'curl PUT s':>11} {'between s':>10}")
        for i, r in enumerate(rs, 1):
            print(f"{i:4} {r['A']:6.2f} {r['B']:6.2f} {r['extract']:10.2f} {r['extract'] / (r['A'] + r['B']):7.2f} "
                  f"{r['cpu']:6.2f} {r['parts_url_to_received']:12.2f} {r['parts_put']:12.2f} {r['B_put']:11.2f} "
                  f"{r['parts_between']:10.2f}")
        print(f"{'med':>4} {med['A']:6.2f} {med['B']:6.2f} {med['extract']:10.2f} "
              f"{med['extract'] / (med['A'] + med['B']):7.2f} {med['cpu']:6.2f} {med['parts_url_to_received']:12.2f} "
              f"{med['parts_put']:12.2f} {med['B_put']:11.2f} {med['parts_between']:10.2f}")
        met = med["extract"] <= target
        ok = ok and (met or label == "baseline")
        print(f"{'ok  ' if met else 'MISS'} {label}: median extract {med['extract']:.2f} s <= 0.8 x (A + B) = "
              f"{target:.2f} s")
    print(f"load average {load_before[0]:.1f} before, {os.getloadavg()[0]:.1f} after")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=2)
    return 0 if ok else 1


def anchor_b_tls(cloud, parts):
    """curl PUTting the parts one after another over one connection, as B in
    driver mode but over TLS; the wall time and the sum of the PUTs as the
    storage saw them."""
    init = cloud_call(cloud, "POST", "/jobs/anchor-b/multipart/init")
    uid = init["uploadId"]
    cmd = ["curl"]
    for n, p in enumerate(parts, 1):
        url = cloud_call(cloud, "GET", f"/jobs/anchor-b/multipart/{uid}/part/{n}")["url"]
        if n > 1:
            cmd.append("--next")
        cmd += ["--cacert", cloud.ca, "-s", "-f", "-o", "/dev/null", "-T", p, url]
    wall = timed(cmd)
    put = sum(r["done"] - r["time"] for r in cloud.requests("/storage/*", "PUT"))
    return wall, put


def cloud_call(cloud, method, path):
    import ssl
    import harness
    req = urllib.request.Request(cloud.origin + path, method=method, headers={"Authorization": harness.TOKEN})
    with urllib.request.urlopen(req, context=ssl.create_default_context(cafile=cloud.ca), timeout=10) as r:
        return json.loads(r.read() or b"null")


# ---- the part path alone: the uploader and curl, same bytes, same storage ----

def children_cpu():
    import resource
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    return ru.ru_utime + ru.ru_stime


def write_lines(path, size):
    """JSON lines like the table's, about size bytes."""
    with open(path, "wb") as f:
        n = written = 0
        while written < size:
            block = "".join(
                f'{{"id":{i},"big":{i * 1000003},"amount":"{i % 99}.25","ratio":{i / 7},'
                f'"name":"name \\"{i}\\" ","note":"line one\\nline two {i}"}}\n'
                for i in range(n, n + 10000)).encode()
            f.write(block)
            written += len(block)
            n += 10000


def parts_main(args):
    if not os.environ.get(NETNS_MARK):
        in_private_netns([] if args.driver else ["--driver", build_driver(args.build_dir)])
    sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
    import harness
    from pathlib import Path

    work = Path(args.work_dir or tempfile.mkdtemp(prefix="velto-bench-parts-"))
    work.mkdir(parents=True, exist_ok=True)
    cloud = None
    runs = []
    load_before = os.getloadavg()
    try:
        cloud = timed_cloud_class(harness)(work)
        data = str(work / "data.jsonl")
        write_lines(data, args.bytes)
        parts = split_parts(data, str(work))
        env = dict(os.environ, SSL_CERT_FILE=cloud.ca)
        for i in range(args.repeat):
            cloud.reset()
            result = str(work / "result.json")
            cpu0 = children_cpu()
            start = time.perf_counter()
            subprocess.run([args.driver, "--api", cloud.origin, "--token", harness.TOKEN, "--file", data,
                            "--job-id", f"parts-{i}", "--result", result], check=True, env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wall = time.perf_counter() - start
            agent_cpu = children_cpu() - cpu0
            with open(result) as f:
                res = json.load(f)
            if res["error"]:
                raise SystemExit(f"upload failed: {res['error']}")
            urls = {int(r["path"].rsplit("/", 1)[1]): r["time"]
                    for r in cloud.requests(f"/jobs/parts-{i}/multipart/*/part/*", "GET")}
            puts = {int(r["path"].split("?")[0].rsplit("/", 1)[1]): r for r in cloud.requests("/storage/*", "PUT")}
            (up,) = cloud.control("GET", "uploads")
            if up["size"] != os.path.getsize(data):
                raise SystemExit(f"uploaded {up['size']} bytes of {os.path.getsize(data)}")
            os.remove(up["object"])
            run = {"agent": res["seconds"], "agent_process": wall, "agent_cpu": agent_cpu,
                   "agent_put": sum(p["done"] - p["time"] for p in puts.values()),
                   "agent_url_to_put": sum(puts[n]["time"] - urls[n] for n in puts),
                   "agent_put_to_next_url": sum(urls[n + 1] - puts[n]["done"] for n in puts if n + 1 in urls),
                   "connections": len({tuple(p["client"]) for p in puts.values()})}
            cloud.reset()
            cpu0 = children_cpu()
            run["curl"], run["curl_put"] = anchor_b_tls(cloud, parts)
            run["curl_cpu"] = children_cpu() - cpu0
            runs.append(run)
            log(f"run {i + 1}: agent {run['agent']:.2f} s (PUT {run['agent_put']:.2f} s, URL to PUT head "
                f"{run['agent_url_to_put']:.3f} s, PUT done to next URL {run['agent_put_to_next_url']:.3f} s, "
                f"CPU {run['agent_cpu']:.2f} s), curl {run['curl']:.2f} s (PUT {run['curl_put']:.2f} s, "
                f"CPU {run['curl_cpu']:.2f} s); load {os.getloadavg()[0]:.1f}")
    finally:
        if cloud:
            cloud.stop()
        if not args.work_dir:
            shutil.rmtree(work, ignore_errors=True)

    med = {k: statistics.median(r[k] for r in runs) for k in runs[0]}
    print(f"{len(parts)} parts, {args.bytes} bytes, {len(runs)} repeats; medians: agent {med['agent']:.2f} s "
          f"(PUT {med['agent_put']:.2f} s), curl {med['curl']:.2f} s (PUT {med['curl_put']:.2f} s): "
          f"agent / curl {med['agent'] / med['curl']:.2f}, PUT / PUT {med['agent_put'] / med['curl_put']:.2f}; "
          f"CPU agent {med['agent_cpu']:.2f} s, curl {med['curl_cpu']:.2f} s")
    print(f"load average {load_before[0]:.1f} before, {os.getloadavg()[0]:.1f} after")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"medians": med, "runs": runs, "load_average_before": load_before,
                       "load_average_after": os.getloadavg()}, f, indent=2)
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--mode", choices=("agent", "driver", "parts"), default="agent")
    ap.add_argument("--rows", type=int, default=1000000)
    ap.add_argument("--small-rows", type=int, default=100000, help="driver mode only")
    ap.add_argument("--repeat", type=int, default=None, help="default: 5 (agent, parts), 3 (driver)")
    ap.add_argument("--build-dir", default=None,
                    help="default: build/bench-agent (agent), build/bench (driver, parts)")
    ap.add_argument("--exe", help="agent mode: an already built velto-etl-service (API origin https://localhost:18443)")
    ap.add_argument("--baseline-exe", help="agent mode: another velto-etl-service (in a folder of its own) run on "
                                           "the same data in each repeat, for a before and after")
    ap.add_argument("--driver", help="driver and parts modes: an already built velto_bench_extract")
    ap.add_argument("--bytes", type=int, default=236 * 1000 * 1000, help="parts mode: bytes uploaded")
    ap.add_argument("--work-dir", help="scratch folder (default: a new temporary one, removed at the end)")
    ap.add_argument("--json", help="also write the figures here")
    args = ap.parse_args()
    if args.build_dir is None:
        args.build_dir = os.path.join(SOURCE, "build", "bench-agent" if args.mode == "agent" else "bench")
    if args.repeat is None:
        args.repeat = 3 if args.mode == "driver" else 5
    return {"agent": agent_main, "driver": driver_main, "parts": parts_main}[args.mode](args)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""The agent's memory across jobs.

Runs the real velto-etl-service (a Release build, no sanitizers) as one agent
against the dev cloud, a private mosquitto and a private MariaDB (the
end-to-end harness, on its fixed ports), sends extraction jobs over MQTT one
after the other, waits for each to complete and reads the agent's memory once
it is idle again: VmRSS, the job's peak (VmHWM, reset before each job), the
number of threads, and how much of the RSS sits in glibc's malloc arenas.
At the end one larger extraction gives a peak for reference.

Targets: idle RSS after the last job within 2 MB of the idle RSS after the
first; idle RSS under 16 MiB before the first job and after the last; the
peak of the larger extraction under 30 MiB.

    /usr/bin/python3 bench/memory/run.py [--jobs 20] [--rows 100000]
        [--large-rows 1000000] [--build-dir DIR | --exe PATH]
        [--env NAME=VALUE ...] [--malloc-stats] [--json FILE]

It runs itself inside a private network namespace (unshare -n, so as root),
as the tests do, so that its fixed ports never meet another run's. Without --exe the agent is
built (Release, API origin https://localhost:18443) in --build-dir.
--env sets a variable for the agent (for example GLIBC_TUNABLES=...);
--malloc-stats also prints glibc's malloc_stats() of the idle agent after each
job (through gdb).
"""

import argparse
import importlib.util
import json
import os
import re
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parents[1]
sys.path.insert(0, str(SOURCE / "tests" / "e2e"))

import harness  # noqa: E402

NETNS_MARK = "VELTO_BENCH_NETNS"
# Targets: an idle agent, and the peak of one large extraction (one 8 MiB
# part buffer plus the rest).
IDLE_LIMIT_KB = 16 * 1024
PEAK_LIMIT_KB = 30 * 1024
# glibc's secondary arenas live in heaps of this size, aligned to it (64-bit).
ARENA_HEAP_SIZE = 64 * 1024 * 1024


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def bench_extract():
    """bench/extract/run.py, for its table and its Release build of the agent."""
    found = importlib.util.spec_from_file_location("bench_extract", SOURCE / "bench" / "extract" / "run.py")
    mod = importlib.util.module_from_spec(found)
    found.loader.exec_module(mod)
    return mod


def build_agent(build_dir):
    return Path(bench_extract().build_agent(build_dir, f"https://localhost:{harness.CLOUD_PORT}"))


# ---- reading the agent's memory ----

def status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(value.split()[0])  # kB
            elif key == "Threads":
                out[key] = int(value)
    return out


def reset_peak(pid):
    # "5" sets VmHWM back to the current RSS.
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def malloc_regions(pid):
    """Resident kB of the main heap and of the secondary arenas' heaps, and the
    number of those heaps."""
    maps = []
    cur = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = re.match(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ (\d+)\s*(.*)$", line)
            if head:
                cur = {"start": int(head[1], 16), "end": int(head[2], 16), "perms": head[3],
                       "inode": int(head[4]), "path": head[5], "rss": 0}
                maps.append(cur)
            elif line.startswith("Rss:") and cur is not None:
                cur["rss"] = int(line.split()[1])
    heap_rss = sum(m["rss"] for m in maps if m["path"] == "[heap]")
    arenas, arena_rss = 0, 0
    for i, m in enumerate(maps):
        if m["path"] or m["inode"] or not m["perms"].startswith("rw") or m["start"] % ARENA_HEAP_SIZE:
            continue
        size = m["end"] - m["start"]
        nxt = maps[i + 1] if i + 1 < len(maps) else None
        if nxt and nxt["start"] == m["end"] and nxt["perms"].startswith("---") and not nxt["path"]:
            size += nxt["end"] - nxt["start"]
        if size == ARENA_HEAP_SIZE:
            arenas += 1
            arena_rss += m["rss"]
    return {"heap_kb": heap_rss, "arena_heaps": arenas, "arena_kb": arena_rss}


def print_malloc_stats(agent):
    """malloc_stats() writes to the agent's standard error, which the harness
    collects; the lines it added are picked out of it."""
    before = len(agent.stderr)
    subprocess.run(["gdb", "-p", str(agent.proc.pid), "-batch", "-ex", "call (void) malloc_stats()"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    harness.wait_for(lambda: any(l.startswith("max mmap bytes") for l in agent.stderr[before:]), timeout=10,
                     what="malloc_stats() output")
    groups = []  # [name, {"system bytes": n, "in use bytes": n, ...}]
    for line in agent.stderr[before:]:
        if re.match(r"^(Arena \d+|Total \(incl\. mmap\)):$", line):
            groups.append([line.rstrip(":"), {}])
        elif groups and re.match(r"^[a-z ]+= *\d+$", line):
            key, _, value = line.partition("=")
            groups[-1][1][key.strip()] = int(value)
    for name, v in groups:
        text = f"system {v.get('system bytes', 0) / 1048576:.2f} MiB, in use {v.get('in use bytes', 0) / 1048576:.2f} MiB"
        if "max mmap regions" in v:
            text += f", at most {v['max mmap regions']} mapped blocks ({v['max mmap bytes']} bytes)"
        log(f"      {name}: {text}")


def enter_netns(args):
    """Builds the agent unless args.exe names one, then runs the calling
    script again, with --exe, inside a private network namespace; returns
    only there, with VELTO_BUILD_DIR set for the harness."""
    if not os.environ.get(NETNS_MARK):
        exe = args.exe or str(build_agent(args.build_dir))
        argv = [a for a in sys.argv[1:]] + ([] if args.exe else ["--exe", exe])
        os.environ[NETNS_MARK] = "1"
        os.execvp("unshare", ["unshare", "-n", "bash", "-c", 'ip link set lo up && exec "$0" "$@"',
                              sys.executable, str(Path(sys.argv[0]).resolve()), *argv])
    os.environ["VELTO_BUILD_DIR"] = str(Path(args.exe).resolve().parent)


# ---- the run ----

def extract_job(job_id, query):
    cmd = {"type": "EXTRACT", "payload": {"subType": "SQL", "query": query}}
    return {"id": job_id, "command": json.dumps(cmd), "status": "PENDING"}


def wait_completed(world, job_id, timeout):
    def final():
        s = [r.get("status") for r in world.cloud.reports_for(job_id)]
        return s[-1] if s and s[-1] in ("COMPLETED", "FAILED") else None
    got = harness.wait_for(final, timeout=timeout, interval=0.2, what=f"the final report of {job_id}")
    if got != "COMPLETED":
        raise SystemExit(f"{job_id} {got}: {world.cloud.reports_for(job_id)[-1]}")


def wait_idle(pid, threads, settle):
    """Waits until the job's threads have gone and the RSS has stopped moving."""
    harness.wait_for(lambda: status(pid)["Threads"] <= threads, timeout=60, interval=0.1,
                     what=f"the agent back at {threads} threads")
    last = status(pid)["VmRSS"]
    while True:
        time.sleep(settle)
        now = status(pid)["VmRSS"]
        if abs(now - last) < 64:
            return
        last = now


def check_object(world, job_id, rows):
    ups = [u for u in world.cloud.control("GET", "uploads") if u["jobId"] == job_id]
    if len(ups) != 1 or ups[0]["state"] != "completed":
        raise SystemExit(f"{job_id}: expected one completed upload, the cloud has {ups}")
    path = Path(ups[0]["object"])
    with open(path, "rb") as f:
        lines = sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 20), b""))
    size = ups[0]["size"]
    path.unlink()  # keeps the scratch folder small over many jobs
    if lines != rows:
        raise SystemExit(f"{job_id}: {lines} lines uploaded, expected {rows}")
    return size


def run_job(world, agent, job_id, query, rows, idle_threads, settle):
    pid = agent.proc.pid
    reset_peak(pid)
    start = time.monotonic()
    world.broker.publish(harness.NEW_JOB_TOPIC, json.dumps(extract_job(job_id, query)))
    wait_completed(world, job_id, timeout=600)
    wall = time.monotonic() - start
    size = check_object(world, job_id, rows)
    wait_idle(pid, idle_threads, settle)
    st = status(pid)
    return {"job": job_id, "seconds": round(wall, 2), "bytes": size, "idle_rss_kb": st["VmRSS"],
            "peak_rss_kb": st["VmHWM"], "threads": st["Threads"], **malloc_regions(pid)}


def mib(kb):
    return kb / 1024


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--jobs", type=int, default=20)
    ap.add_argument("--rows", type=int, default=100000)
    ap.add_argument("--large-rows", type=int, default=1000000, help="0: no larger extraction at the end")
    ap.add_argument("--build-dir", default=str(SOURCE / "build" / "bench-memory"))
    ap.add_argument("--exe", help="an already built velto-etl-service (API origin https://localhost:18443)")
    ap.add_argument("--env", action="append", default=[], metavar="NAME=VALUE")
    ap.add_argument("--settle", type=float, default=1.0, help="seconds the RSS must hold still to count as idle")
    ap.add_argument("--malloc-stats", action="store_true")
    ap.add_argument("--json", help="also write the figures here")
    args = ap.parse_args()

    enter_netns(args)
    agent_env = dict(e.split("=", 1) for e in args.env)
    agent_env.setdefault("ASAN_OPTIONS", "")

    world = harness.World(with_db=True)
    agent = None
    try:
        table_rows = max(args.rows, args.large_rows)
        log(f"filling t with {table_rows} rows")
        world.db.sql(bench_extract().TABLE.replace("{rows}", str(table_rows)))
        agent = world.start_agent(extra_env=agent_env)
        agent.wait_line("Service is running...")
        pid = agent.proc.pid
        # Idle: the threads that start-up leaves running, and an RSS that holds still.
        time.sleep(2)
        idle_threads = status(pid)["Threads"]
        wait_idle(pid, idle_threads, args.settle)
        before = {**status(pid), **malloc_regions(pid)}
        log(f"before the first job: RSS {mib(before['VmRSS']):.1f} MiB, {idle_threads} threads, "
            f"main heap {mib(before['heap_kb']):.1f} MiB, {before['arena_heaps']} arena heaps "
            f"{mib(before['arena_kb']):.1f} MiB")
        if args.malloc_stats:
            print_malloc_stats(agent)

        query = f"SELECT * FROM t WHERE id <= {args.rows}"
        runs = []
        for i in range(1, args.jobs + 1):
            r = run_job(world, agent, f"mem-{i}", query, args.rows, idle_threads, args.settle)
            runs.append(r)
            log(f"job {i:2}: {r['seconds']:5.2f} s, {r['bytes']} bytes, idle RSS {mib(r['idle_rss_kb']):6.1f} MiB, "
                f"peak {mib(r['peak_rss_kb']):6.1f} MiB, {r['threads']} threads, main heap "
                f"{mib(r['heap_kb']):5.1f} MiB, {r['arena_heaps']:2} arena heaps {mib(r['arena_kb']):6.1f} MiB")
            if args.malloc_stats:
                print_malloc_stats(agent)

        large = None
        if args.large_rows:
            large = run_job(world, agent, "mem-large", "SELECT * FROM t", table_rows, idle_threads, args.settle)
            log(f"large ({table_rows} rows): {large['seconds']:.2f} s, {large['bytes']} bytes, peak "
                f"{mib(large['peak_rss_kb']):.1f} MiB, idle after {mib(large['idle_rss_kb']):.1f} MiB")

        agent.interrupt()
        agent.wait_exit(60)
    finally:
        if agent:
            agent.stop()
        world.close()

    growth_kb = runs[-1]["idle_rss_kb"] - runs[0]["idle_rss_kb"]
    figures = {
        "rows": args.rows, "jobs": args.jobs, "env": args.env,
        "idle_rss_before_kb": before["VmRSS"], "idle_threads": idle_threads,
        "runs": runs, "large": large,
        "idle_growth_kb": growth_kb,
        "max_job_peak_kb": max(r["peak_rss_kb"] for r in runs),
    }
    print(f"{'job':>4} {'idle RSS MiB':>13} {'peak MiB':>9} {'threads':>8} {'arena heaps':>12} {'in arenas MiB':>14}")
    print(f"{'-':>4} {mib(before['VmRSS']):13.1f} {'':>9} {before['Threads']:8} {before['arena_heaps']:12} "
          f"{mib(before['arena_kb']):14.1f}")
    for i, r in enumerate(runs, 1):
        print(f"{i:4} {mib(r['idle_rss_kb']):13.1f} {mib(r['peak_rss_kb']):9.1f} {r['threads']:8} "
              f"{r['arena_heaps']:12} {mib(r['arena_kb']):14.1f}")
    if large:
        print(f"large extraction ({large['bytes']} bytes): peak {mib(large['peak_rss_kb']):.1f} MiB, "
              f"idle after {mib(large['idle_rss_kb']):.1f} MiB")
    checks = [(growth_kb * 1024 <= 2e6, f"idle RSS after job {args.jobs} within 2 MB of after job 1 "
                                        f"({growth_kb * 1024 / 1e6:+.2f} MB)")]
    for when, kb in (("before the first job", before["VmRSS"]), (f"after job {args.jobs}", runs[-1]["idle_rss_kb"])):
        checks.append((kb < IDLE_LIMIT_KB, f"idle RSS {when} under {IDLE_LIMIT_KB // 1024} MiB ({mib(kb):.1f} MiB)"))
    if large:
        checks.append((large["peak_rss_kb"] < PEAK_LIMIT_KB,
                       f"peak RSS of the {table_rows}-row extraction under {PEAK_LIMIT_KB // 1024} MiB "
                       f"({mib(large['peak_rss_kb']):.1f} MiB)"))
    for met, what in checks:
        print(f"{'ok  ' if met else 'MISS'} {what}")
    ok = all(met for met, _ in checks)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=2)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""A long run of small jobs with broker restarts.

Runs the real velto-etl-service (a Release build, no sanitizers) as one agent
against the dev cloud, a private mosquitto and a private MariaDB (the
end-to-end harness, on its fixed ports). Each cycle sends small extraction
jobs over MQTT in bursts for a while, takes the broker away (stopped, killed,
or restarted without its saved sessions, in turn) and brings it back, waits
until the agent is subscribed again and every job of the cycle has ended,
checks that each was reported running and completed exactly once with one
completed upload of exactly the expected bytes, and reads the idle agent's
RSS, threads and open files.

Targets: every job completed and uploaded exactly once; threads the same
after the last cycle as after the first; open files after the last cycle no
more than the most seen in the first half (the API client keeps up to 16 idle
connections, so the count may step up when more reports than before happen
at once, but must not creep); idle RSS after the last cycle within 2 MB of
after the first.

    /usr/bin/python3 bench/soak/run.py [--minutes 30] [--cycle 60] [--burst 5]
        [--interval 1] [--rows 200] [--build-dir DIR | --exe PATH] [--json FILE]

It runs itself inside a private network namespace (unshare -n, so as root),
as the tests do. Without --exe the agent is built (Release, API origin
https://localhost:18443) in --build-dir.
"""

import argparse
import functools
import importlib.util
import json
import os
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parents[1]
sys.path.insert(0, str(SOURCE / "tests" / "e2e"))

import harness  # noqa: E402

RESTARTS = ("stop", "kill", "forget")


def log(msg):
    print(msg, file=sys.stderr, flush=True)


@functools.lru_cache(maxsize=None)
def memory_bench():
    """bench/memory/run.py, whose Release build of the agent and move into a
    private network namespace this run shares."""
    found = importlib.util.spec_from_file_location("bench_memory", SOURCE / "bench" / "memory" / "run.py")
    mod = importlib.util.module_from_spec(found)
    found.loader.exec_module(mod)
    return mod


def rows_query(n, salt):
    # Rows the server makes itself; the salt makes each job's object its own.
    return f"SELECT seq AS id, CONCAT('{salt} ', seq) AS name FROM seq_1_to_{n}"


def rows_object(n, salt):
    return "".join(f'{{"id":{i},"name":"{salt} {i}"}}\n' for i in range(1, n + 1)).encode()


def extract_job(job_id, query):
    cmd = {"type": "EXTRACT", "payload": {"subType": "SQL", "query": query}}
    return {"id": job_id, "command": json.dumps(cmd), "status": "PENDING"}


def sample(pid):
    st = memory_bench().status(pid)
    return {"fds": len(os.listdir(f"/proc/{pid}/fd")), "rss_kb": st["VmRSS"], "threads": st["Threads"]}


def wait_idle(pid, threads, settle=1.0):
    """Waits until the jobs' threads have gone and the RSS holds still."""
    memory_bench().wait_idle(pid, threads, settle)


class Finals:
    """The agent's "Job X queued for processing" and "Job X finished.
    Status: S" lines, read as they come."""

    def __init__(self, agent):
        self.agent = agent
        self.seen = 0
        self.accepted = set()
        self.status = {}
        self.twice = []

    def update(self):
        with self.agent._cv:
            new = self.agent.stderr[self.seen:]
            self.seen += len(new)
        for line in new:
            m = harness.Agent.message(line)
            if m.startswith("Job ") and m.endswith(" queued for processing"):
                self.accepted.add(m[4:-len(" queued for processing")])
            elif m.startswith("Job ") and " finished. Status: " in m:
                job_id, _, status = m[4:].partition(" finished. Status: ")
                if job_id in self.status:
                    self.twice.append(job_id)
                self.status[job_id] = status

    def done(self, ids):
        self.update()
        return all(j in self.status for j in ids)

    def all_accepted(self, ids):
        self.update()
        return all(j in self.accepted for j in ids)


def wait_subscribed(world, agent):
    """A check-jobs message, sent until one arrives, shows that the agent's
    subscriptions are in place at the broker again."""
    line = f"Received check jobs message on topic {harness.CHECK_JOBS_TOPIC}"
    for _ in range(120):
        seen = agent.messages().count(line)
        world.broker.publish(harness.CHECK_JOBS_TOPIC, "probe")
        try:
            harness.wait_for(lambda: agent.messages().count(line) > seen, timeout=1)
            return
        except TimeoutError:
            pass
    raise SystemExit("the agent did not get its subscriptions back after a broker restart")


def check_cycle(world, jobs):
    """Every job reported running then completed, once, with one completed
    upload of exactly its bytes. Returns the problems found."""
    problems = []
    statuses, uploads = {}, {}
    for r in world.cloud.reports():
        if "status" in r["report"]:
            statuses.setdefault(r["jobId"], []).append(r["report"]["status"])
    for u in world.cloud.uploads():
        uploads.setdefault(u["jobId"], []).append(u)
    for job_id, (rows, salt) in jobs.items():
        if statuses.get(job_id) != ["RUNNING", "COMPLETED"]:
            problems.append(f"{job_id}: reports {statuses.get(job_id)}")
            continue
        ups = uploads.get(job_id, [])
        if [u["state"] for u in ups] != ["completed"]:
            problems.append(f"{job_id}: uploads {[u['state'] for u in ups]}")
            continue
        if Path(ups[0]["object"]).read_bytes() != rows_object(rows, salt):
            problems.append(f"{job_id}: the object differs from the rows")
    extra = set(statuses) - set(jobs)
    if extra:
        problems.append(f"reports for jobs never sent: {sorted(extra)[:5]}")
    return problems


def restart_broker(world, how):
    if how == "stop":
        world.broker.stop()
    elif how == "kill":
        world.broker.kill()
    else:
        world.broker.forget()
    time.sleep(2)
    world.broker.start()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--cycle", type=float, default=60, help="seconds of jobs between broker restarts")
    ap.add_argument("--burst", type=int, default=5, help="jobs sent at once")
    ap.add_argument("--interval", type=float, default=1.0, help="seconds between bursts")
    ap.add_argument("--rows", type=int, default=200)
    ap.add_argument("--build-dir", default=str(SOURCE / "build" / "bench-soak"))
    ap.add_argument("--exe", help="an already built velto-etl-service (API origin https://localhost:18443)")
    ap.add_argument("--json", help="also write the figures here")
    args = ap.parse_args()

    memory_bench().enter_netns(args)
    world = harness.World(with_db=True)
    agent = None
    cycles, problems, total = [], [], 0
    began = time.monotonic()
    try:
        agent = world.start_agent(extra_env={"ASAN_OPTIONS": ""})
        agent.wait_line("Service is running...")
        pid = agent.proc.pid
        time.sleep(2)
        idle_threads = sample(pid)["threads"]
        wait_idle(pid, idle_threads)
        start = sample(pid)
        log(f"idle at start: RSS {start['rss_kb'] / 1024:.1f} MiB, {start['threads']} threads, {start['fds']} fds")
        finals = Finals(agent)
        n = 0
        while time.monotonic() - began < args.minutes * 60:
            jobs = {}
            cycle_end = time.monotonic() + args.cycle
            while time.monotonic() < cycle_end:
                burst = []
                for _ in range(args.burst):
                    n += 1
                    job_id, salt = f"soak-{n}", f"s{n}"
                    jobs[job_id] = (args.rows, salt)
                    burst.append(json.dumps(extract_job(job_id, rows_query(args.rows, salt))))
                world.broker.publish_all(harness.NEW_JOB_TOPIC, burst)
                time.sleep(args.interval)
            # The broker goes once the agent has every job of the cycle (a
            # broker that forgets drops what it has not delivered), while the
            # last of them still run.
            harness.wait_for(lambda: finals.all_accepted(jobs), timeout=120, interval=0.1,
                             what="the cycle's jobs at the agent")
            how = RESTARTS[len(cycles) % len(RESTARTS)]
            restart_broker(world, how)
            wait_subscribed(world, agent)
            harness.wait_for(lambda: finals.done(jobs), timeout=300, interval=0.2, what="the cycle's jobs")
            failed = [j for j in jobs if finals.status[j] != "COMPLETED"]
            found = check_cycle(world, jobs) + [f"{j}: {finals.status[j]}" for j in failed]
            problems += found
            total += len(jobs)
            wait_idle(pid, idle_threads)
            s = sample(pid)
            s.update(cycle=len(cycles) + 1, minutes=round((time.monotonic() - began) / 60, 1), jobs=len(jobs),
                     restart=how, problems=len(found))
            cycles.append(s)
            log(f"cycle {s['cycle']:3} at {s['minutes']:5.1f} min: {len(jobs)} jobs, broker {how:6}, "
                f"idle RSS {s['rss_kb'] / 1024:6.1f} MiB, {s['threads']} threads, {s['fds']} fds"
                + (f", PROBLEMS: {found[:3]}" if found else ""))
            world.cloud.reset()  # keeps the cloud's records and stored objects small
        problems += [f"{j}: finished twice" for j in finals.twice]
        agent.interrupt()
        agent.wait_exit(60)
    finally:
        if agent:
            agent.stop()
        world.close()

    minutes = (time.monotonic() - began) / 60
    first, last = cycles[0], cycles[-1]
    growth_kb = last["rss_kb"] - first["rss_kb"]
    print(f"{minutes:.1f} minutes, {len(cycles)} cycles, {total} jobs, {len(cycles)} broker restarts")
    print(f"{'cycle':>5} {'min':>6} {'jobs':>5} {'broker':>7} {'idle RSS MiB':>13} {'threads':>8} {'fds':>5}")
    print(f"{'-':>5} {0:6.1f} {'':>5} {'':>7} {start['rss_kb'] / 1024:13.1f} {start['threads']:8} {start['fds']:5}")
    for c in cycles:
        print(f"{c['cycle']:5} {c['minutes']:6.1f} {c['jobs']:5} {c['restart']:>7} {c['rss_kb'] / 1024:13.1f} "
              f"{c['threads']:8} {c['fds']:5}")
    early_fds = max(c["fds"] for c in cycles[:max(1, len(cycles) // 2)])
    checks = [
        (not problems, f"every job completed and uploaded exactly once ({len(problems)} problems)"),
        (last["threads"] == first["threads"], f"threads {first['threads']} -> {last['threads']}"),
        (last["fds"] <= early_fds, f"open files {first['fds']} -> {last['fds']} (at most {early_fds} in the first "
                                   f"half)"),
        (growth_kb * 1024 <= 2e6, f"idle RSS after the last cycle within 2 MB of after the first "
                                  f"({growth_kb * 1024 / 1e6:+.2f} MB)"),
    ]
    for ok, text in checks:
        print(f"{'ok  ' if ok else 'MISS'} {text}")
    for p in problems[:20]:
        print("  " + p)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"minutes": minutes, "jobs": total, "start": start, "cycles": cycles, "problems": problems},
                      f, indent=2)
    return 0 if all(ok for ok, _ in checks) else 1


if __name__ == "__main__":
    sys.exit(main())

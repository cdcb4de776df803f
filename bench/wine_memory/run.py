#!/usr/bin/python3
"""The Windows agent's address space under wine64.

The shipped agent is a 32-bit program: its whole address space is 4 GB (as a
large-address-aware program on 64-bit Windows). No 32-bit code runs on these
machines, so this measures the x86_64 build (build/mingw-x86_64, API origin
https://localhost:18443) under wine64, as an interactive run against the dev
cloud, a private mosquitto and a private MariaDB (the end-to-end harness on
its fixed ports): idle after start-up, idle after --jobs extractions of
--rows rows each, and during one extraction of --large-rows rows.

Two views of the same process:
  Windows  what the program's own address space holds, as Windows accounts
           it: velto_wine_ctl.exe walks it with VirtualQueryEx (virtual size =
           reserved + committed regions; committed; private committed) and
           reads GetProcessMemoryInfo. The peak during the extraction is the
           largest of samples taken every --interval seconds.
  Linux    the Wine process's /proc/PID/status (VmPeak, VmSize, VmHWM,
           VmRSS): the kernel's exact peak, but it also counts what Wine
           itself maps and reserves beside the Windows address space.

    /usr/bin/python3 bench/wine_memory/run.py [--jobs 20] [--rows 100000]
        [--large-rows 1000000] [--build-dir build/mingw-x86_64] [--json FILE]

It runs itself inside a private network namespace (unshare -n, so as root),
so that its fixed ports never meet another run's; the Wine prefix is
BUILD_DIR/../wineprefix, as for the Wine tests.
"""

import argparse
import importlib.util
import json
import os
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parents[1]
NETNS_MARK = "VELTO_BENCH_NETNS"
EXE_NAME = "velto-etl-service.exe"


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def enter_netns():
    if os.environ.get(NETNS_MARK):
        return
    os.environ[NETNS_MARK] = "1"
    os.execvp("unshare", ["unshare", "-n", "bash", "-c", 'ip link set lo up && exec "$0" "$@"',
                          sys.executable, str(Path(sys.argv[0]).resolve()), *sys.argv[1:]])


def load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def linux_status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmPeak", "VmSize", "VmHWM", "VmRSS"):
                out[key] = int(value.split()[0]) * 1024
            elif key == "Threads":
                out[key] = int(value)
    return out


def linux_pid(launcher_pid):
    """The Linux process that runs the Windows program: the one wine64 was
    started as, once it names the program (checked, not assumed)."""
    with open(f"/proc/{launcher_pid}/cmdline", "rb") as f:
        argv = f.read().split(b"\0")
    if not any(a.lower().endswith(EXE_NAME.encode()) for a in argv):
        raise SystemExit(f"process {launcher_pid} is {argv}, not the agent")
    return launcher_pid


class Sampler:
    """Both views at once; keeps the largest Windows figures seen."""

    def __init__(self, prefix, pid):
        self.prefix = prefix
        self.pid = pid
        self.lock = threading.Lock()
        self.peak = {}

    def sample(self):
        with self.lock:
            win = self.prefix.call("vm", EXE_NAME)
        if not win.get("ok"):
            raise SystemExit(f"velto_wine_ctl.exe vm: {win}")
        s = {"windows": win, "linux": linux_status(self.pid)}
        for k in ("virtual", "committed", "privateCommitted"):
            self.peak[k] = max(self.peak.get(k, 0), win[k])
        return s


def mib(b):
    return b / 1048576


def describe(s):
    w, lx = s["windows"], s["linux"]
    return (f"Windows: virtual {mib(w['virtual']):7.1f} MiB (committed {mib(w['committed']):6.1f}, private "
            f"{mib(w['privateCommitted']):6.1f}, images {mib(w['image']):5.1f}), working set "
            f"{mib(w['workingSet']):6.1f} MiB | Linux: VmSize {mib(lx['VmSize']):7.1f} MiB, VmPeak "
            f"{mib(lx['VmPeak']):7.1f} MiB, VmRSS {mib(lx['VmRSS']):6.1f} MiB, {lx['Threads']} threads")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--jobs", type=int, default=20)
    ap.add_argument("--rows", type=int, default=100000)
    ap.add_argument("--large-rows", type=int, default=1000000)
    ap.add_argument("--build-dir", default=str(SOURCE / "build" / "mingw-x86_64"))
    ap.add_argument("--interval", type=float, default=0.2, help="seconds between samples during the extraction")
    ap.add_argument("--settle", type=float, default=2.0, help="seconds to wait before an idle sample")
    ap.add_argument("--json", help="also write the figures here")
    args = ap.parse_args()

    build = Path(args.build_dir).resolve()
    for f in (EXE_NAME, "velto_wine_ctl.exe"):
        if not (build / f).is_file():
            raise SystemExit(f"{build / f} is missing: ./run windows builds it")
    enter_netns()
    os.environ["VELTO_WIN_BUILD_DIR"] = str(build)
    sys.path.insert(0, str(SOURCE / "tests" / "e2e"))
    sys.path.insert(0, str(SOURCE / "tests" / "wine"))
    import harness  # noqa: E402
    import winehost  # noqa: E402
    memory = load("bench_memory", SOURCE / "bench" / "memory" / "run.py")
    table = load("bench_extract", SOURCE / "bench" / "extract" / "run.py").TABLE

    world = harness.World(with_db=True)
    prefix = agent = None
    try:
        table_rows = max(args.rows, args.large_rows)
        log(f"filling t with {table_rows} rows")
        world.db.sql(table.replace("{rows}", str(table_rows)))
        prefix = winehost.WinePrefix()
        for ca in (world.cloud.ca, world.broker.ca):
            answer = prefix.call("root-add", winehost.windows_path(ca))
            assert answer["ok"], answer
        folder = Path(tempfile.mkdtemp(prefix="velto-wine-memory-"))
        exe = winehost.install_agent(folder / "VeltoETL", {"token": harness.TOKEN, "driver": "mysql",
                                                           "connection_url": world.db.dsn()})
        agent = prefix.start(exe, cwd=exe.parent)
        agent.wait_line("Service is running...", timeout=120)
        sampler = Sampler(prefix, linux_pid(agent.proc.pid))
        time.sleep(args.settle)
        started = sampler.sample()
        log(f"idle after start-up:   {describe(started)}")

        def run_job(job_id, query, rows):
            world.broker.publish(harness.NEW_JOB_TOPIC, json.dumps(memory.extract_job(job_id, query)))
            memory.wait_completed(world, job_id, timeout=1800)
            memory.check_object(world, job_id, rows)

        for i in range(1, args.jobs + 1):
            run_job(f"wmem-{i}", f"SELECT * FROM t WHERE id <= {args.rows}", args.rows)
            log(f"job {i} done")
        time.sleep(args.settle)
        after_jobs = sampler.sample()
        log(f"idle after {args.jobs} jobs: {describe(after_jobs)}")

        # The extraction's peak: samples while it runs.
        sampler.peak = {}
        done = threading.Event()
        during = []

        def watch():
            while not done.is_set():
                during.append(sampler.sample())
                done.wait(args.interval)

        watcher = threading.Thread(target=watch)
        start = time.monotonic()
        watcher.start()
        try:
            run_job("wmem-large", "SELECT * FROM t", table_rows)
        finally:
            done.set()
            watcher.join()
        seconds = time.monotonic() - start
        time.sleep(args.settle)
        after_large = sampler.sample()
        peak = dict(sampler.peak)
        log(f"after the large one:   {describe(after_large)}")

        agent.proc.terminate()
        agent.wait_exit(60)
    finally:
        if agent:
            agent.stop()
        if prefix:
            prefix.close()
        world.close()

    figures = {
        "build": str(build), "jobs": args.jobs, "rows": args.rows, "large_rows": table_rows,
        "idle_start": started, "idle_after_jobs": after_jobs, "after_large": after_large,
        "large_seconds": round(seconds, 1), "large_samples": len(during),
        "large_peak_windows": peak, "large_vmpeak_linux": after_large["linux"]["VmPeak"],
    }
    print(f"{'':32} {'Windows virtual':>16} {'committed':>10} {'private':>10} {'Linux VmSize':>13} "
          f"{'VmPeak':>9} {'VmRSS':>8}  (MiB)")
    for what, s in (("idle after start-up", started), (f"idle after {args.jobs} jobs", after_jobs),
                    (f"after the {table_rows}-row extraction", after_large)):
        w, lx = s["windows"], s["linux"]
        print(f"{what:32} {mib(w['virtual']):16.1f} {mib(w['committed']):10.1f} {mib(w['privateCommitted']):10.1f} "
              f"{mib(lx['VmSize']):13.1f} {mib(lx['VmPeak']):9.1f} {mib(lx['VmRSS']):8.1f}")
    print(f"peak during the {table_rows}-row extraction ({seconds:.0f} s, {len(during)} samples every "
          f"{args.interval} s): Windows virtual {mib(peak['virtual']):.1f} MiB, committed "
          f"{mib(peak['committed']):.1f} MiB, private {mib(peak['privateCommitted']):.1f} MiB; "
          f"Linux VmPeak (whole run) {mib(after_large['linux']['VmPeak']):.1f} MiB")
    print(f"a 32-bit large-address-aware process has 4096 MiB of address space: the sampled Windows peak uses "
          f"{100 * peak['virtual'] / (4 << 30):.1f} % of it (64-bit pointers and images; the i686 build's own "
          f"figure is not measured here)")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())

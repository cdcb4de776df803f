"""Faults and load with the real executable: the broker, the cloud API, the
storage and the database fail under a running agent, and a burst of jobs
overfills its queue. Each test checks that nothing is lost (every accepted
job reported once with a final report, every completed job's object byte for
byte, no object for a failed job, whose upload is aborted), the exact
reasons and lines, and that the agent goes on with the next job."""

import json
import signal
from pathlib import Path

import pymysql
import pytest

from harness import CHECK_JOBS_TOPIC, NEW_JOB_TOPIC, extract_job, running_agent, stop_agent, wait_for

# Rows the server makes itself (the sequence engine): streamed as they are
# produced, there again after a restart, and known byte for byte.
ROW_PAD = "x" * 80


def rows_query(n):
    return f"SELECT seq AS id, CONCAT('row ', seq, ' ', REPEAT('x', 80)) AS name FROM seq_1_to_{n}"


def rows_object(n):
    return "".join(f'{{"id":{i},"name":"row {i} {ROW_PAD}"}}\n' for i in range(1, n + 1)).encode()


def n_object(n):
    """The object of `SELECT n AS n` (and of Gate.query(n))."""
    return f'{{"n":{n}}}\n'.encode()


# Two parts, the second short; more than the part buffer, the pipe and a batch
# together, so that the query is still writing while part 1 is sent.
TWO_PARTS_ROWS = 90_000
assert 8 * 2**20 + 2**20 < len(rows_object(TWO_PARTS_ROWS)) < 16 * 2**20


class Gate:
    """A table the test holds locked: a job that reads it waits, running,
    until the gate opens."""

    def __init__(self, db):
        self.db = db
        db.sql("DROP TABLE IF EXISTS gate; CREATE TABLE gate (n INT); INSERT INTO gate VALUES (1);")
        self.conn = None

    @staticmethod
    def query(n):
        return f"SELECT {n} AS n FROM gate"

    def close(self):
        self.conn = pymysql.connect(unix_socket=str(self.db.dir / "mysqld.sock"), user="root", database="velto",
                                    autocommit=True)
        self.conn.cursor().execute("LOCK TABLES gate WRITE")

    def open(self):
        if self.conn is not None:
            self.conn.close()  # the lock goes with the session
            self.conn = None


@pytest.fixture
def gate(world):
    g = Gate(world.db)
    yield g
    g.open()


def check_jobs(cloud, completed=None, failed=None, unseen=()):
    """Asserts what the cloud holds: each completed job reported running and
    then completed, once, with one completed upload of exactly these bytes;
    each failed job reported running and then failed with this reason, once,
    its uploads aborted; no report and no upload for the unseen jobs."""
    completed = completed or {}
    failed = failed or {}
    reports = {}
    for r in cloud.reports():
        reports.setdefault(r["jobId"], []).append(r["report"])
    uploads = {}
    for u in cloud.uploads():
        uploads.setdefault(u["jobId"], []).append(u)

    def final_statuses(job_id):
        return [r["status"] for r in reports.get(job_id, []) if "status" in r]

    for job_id, content in completed.items():
        assert final_statuses(job_id) == ["RUNNING", "COMPLETED"], job_id
        ups = uploads.get(job_id, [])
        assert [u["state"] for u in ups] == ["completed"], job_id
        assert Path(ups[0]["object"]).read_bytes() == content, job_id
    for job_id, reason in failed.items():
        assert final_statuses(job_id) == ["RUNNING", "FAILED"], job_id
        assert reports[job_id][-1]["statusReason"] == reason, job_id
        assert all(u["state"] == "aborted" for u in uploads.get(job_id, [])), (job_id, uploads.get(job_id))
    for job_id in unseen:
        assert job_id not in reports, job_id
        assert job_id not in uploads, job_id


def publish_job(world, job_id, query, **payload):
    world.broker.publish(NEW_JOB_TOPIC, json.dumps(extract_job(job_id, query, **payload)))


def wait_running(cloud, job_ids):
    wait_for(lambda: all("RUNNING" in cloud.statuses(j) for j in job_ids), timeout=60, what=f"{job_ids} running")


def wait_subscribed(world, agent):
    """After a reconnect: a check-jobs message, sent until one arrives, shows
    that the agent's subscriptions are in place at the broker again."""
    line = f"Received check jobs message on topic {CHECK_JOBS_TOPIC}"
    for _ in range(40):
        seen = agent.messages().count(line)
        world.broker.publish(CHECK_JOBS_TOPIC, "probe")
        try:
            wait_for(lambda: agent.messages().count(line) > seen, timeout=1)
            return
        except TimeoutError:
            pass
    raise TimeoutError("no check-jobs message reached the agent; it said:\n" + "\n".join(agent.messages()[-40:]))


def test_broker_killed_twice_while_jobs_run(world, cloud, agents, gate):
    a = running_agent(agents)
    completed = {}

    for rnd, forget_sessions in ((1, False), (2, True)):
        # Jobs held in their query while the broker dies under them.
        held = [f"held-{rnd}-{i}" for i in range(3)]
        gate.close()
        for i, job_id in enumerate(held):
            publish_job(world, job_id, Gate.query(10 * rnd + i))
            completed[job_id] = n_object(10 * rnd + i)
        wait_running(cloud, held)
        if forget_sessions:
            world.broker.kill()
            world.broker.forget()
        else:
            world.broker.wait_saved()
            world.broker.kill()
        wait_for(lambda: sum(m.startswith("MQTT connection lost (arch: amd64)") for m in a.messages()) == rnd,
                 what="the lost connection")
        # Meanwhile the jobs end and report over the API, and the cloud lists
        # a job that it could not publish.
        gate.open()
        for job_id in held:
            assert cloud.wait_final(job_id) == ["RUNNING", "COMPLETED"]
        missed = f"missed-{rnd}"
        cloud.configure(jobs=[extract_job(missed, rows_query(1000))])
        completed[missed] = rows_object(1000)

        world.broker.start()
        wait_for(lambda: a.messages().count("MQTT connected successfully (arch: amd64)") == rnd + 1, timeout=60,
                 what="the reconnect")
        wait_subscribed(world, a)
        # The poll that the check-jobs message asked for finds the missed job.
        assert cloud.wait_final(missed) == ["RUNNING", "COMPLETED"]

    subscribed = f"Successfully subscribed to MQTT topic: {NEW_JOB_TOPIC}"
    # Once at the start and once after the broker that lost its sessions.
    assert a.messages().count(subscribed) == 2
    publish_job(world, "after-broker", rows_query(5))
    completed["after-broker"] = rows_object(5)
    assert cloud.wait_final("after-broker") == ["RUNNING", "COMPLETED"]
    stop_agent(a)
    check_jobs(cloud, completed=completed)


@pytest.mark.parametrize("outcome, query, reason", [
    ("COMPLETED", Gate.query(1), None),
    ("FAILED", "SELECT * FROM no_such_table", "SQL execution error: error executing query: Error 1146 (42S02): "
                                              "Table 'velto.no_such_table' doesn't exist"),
])
def test_final_report_refused_three_times(world, cloud, agents, gate, outcome, query, reason):
    a = running_agent(agents)
    gate.close()
    publish_job(world, "refused", query)
    wait_running(cloud, ["refused"])
    refusal = "unexpected status code: 500, with error map[message:unavailable]"
    cloud.add_fault(method="PUT", path="/jobs/refused", status=500, json={"message": "unavailable"}, times=3)
    gate.open()
    a.wait_line(f"Job refused finished. Status: {outcome}", timeout=60)

    msgs = a.messages()
    attempts = [f"API call failed (attempt {i}/3): {refusal}" for i in (1, 2, 3)]
    given_up = f"Failed to update job status to {outcome} for job refused: {refusal}"
    assert [m for m in msgs if m.startswith("API call failed") or m.startswith("Failed to update")] \
        == attempts + [given_up]
    puts = cloud.requests(path="/jobs/refused", method="PUT")
    assert len(puts) == 4
    # One second, then two, between the attempts.
    assert puts[2]["time"] - puts[1]["time"] >= 0.9
    assert puts[3]["time"] - puts[2]["time"] >= 1.9
    final = json.loads(puts[3]["body"])
    assert final["status"] == outcome and final.get("statusReason", "") == (reason or "")
    assert cloud.statuses("refused") == ["RUNNING"]
    ups = [u["state"] for u in cloud.uploads() if u["jobId"] == "refused"]
    # The upload opens beside the query: a failed query aborts it.
    assert ups == (["completed"] if outcome == "COMPLETED" else ["aborted"])

    # It has left the table: the same job runs again, and this time the
    # cloud hears the end of it.
    publish_job(world, "refused", rows_query(3))
    a.wait_line("[MQTT] Job refused successfully queued for processing")
    assert cloud.wait_final("refused") == ["RUNNING", "RUNNING", "COMPLETED"]
    stop_agent(a)


STORAGE_FAULTS = [
    # name, faults on the part PUTs, rows, extra payload, the retry lines,
    # the failure reason (None: the job completes)
    ("500 twice on part 2", [{"path": "/storage/*/2", "status": 500, "times": 2}], TWO_PARTS_ROWS, {},
     ["Retrying upload for part 2 (attempt 2/3)", "Retrying upload for part 2 (attempt 3/3)"], None),
    ("part 1 stalls, then its connection drops", [{"path": "/storage/*/1", "delay": 3, "close": True, "times": 1}],
     TWO_PARTS_ROWS, {}, ["Retrying upload for part 1 (attempt 2/3)"], None),
    # The upload gives up while the query still writes: the query's failed
    # write is the reason.
    ("500 on every attempt at part 1", [{"path": "/storage/*/1", "status": 500}], TWO_PARTS_ROWS, {},
     ["Retrying upload for part 1 (attempt 2/3)", "Retrying upload for part 1 (attempt 3/3)"],
     "SQL execution error: error writing JSON line: io: read/write on closed pipe"),
    # The query had ended: the upload's own error is the reason.
    ("500 on every attempt, small result", [{"path": "/storage/*/1", "status": 500}], 10, {},
     ["Retrying upload for part 1 (attempt 2/3)", "Retrying upload for part 1 (attempt 3/3)"],
     "Upload error: failed to upload part 1: PUT part 1 failed with status: 500 Internal Server Error"),
    # A part that stalls past the job's own time limit ends the job there:
    # the attempts left fail at once on the ended context, and the query,
    # waiting to write meanwhile, finds the pipe closed.
    ("part 1 stalls past the job's limit", [{"path": "/storage/*/1", "delay": 30, "times": 1}], TWO_PARTS_ROWS,
     {"timeout": 3}, ["Retrying upload for part 1 (attempt 2/3)", "Retrying upload for part 1 (attempt 3/3)"],
     "SQL execution error: error writing JSON line: io: read/write on closed pipe"),
]


def test_storage_faults_on_parts(world, cloud, agents):
    a = running_agent(agents)
    completed, failed = {}, {}
    for n, (name, faults, rows, payload, retries, reason) in enumerate(STORAGE_FAULTS):
        job_id = f"storage-{n}"
        cloud.control("DELETE", "faults")
        for f in faults:
            cloud.add_fault(method="PUT", **f)
        start = len(a.messages())
        publish_job(world, job_id, rows_query(rows), **payload)
        got = cloud.wait_final(job_id, timeout=120)
        assert got == ["RUNNING", "FAILED" if reason else "COMPLETED"], (name, cloud.reports_for(job_id))
        assert [m for m in a.messages()[start:] if m.startswith("Retrying upload for part")] == retries, name
        if reason:
            failed[job_id] = reason
        else:
            completed[job_id] = rows_object(rows)
    cloud.control("DELETE", "faults")

    publish_job(world, "after-storage", rows_query(TWO_PARTS_ROWS))
    completed["after-storage"] = rows_object(TWO_PARTS_ROWS)
    assert cloud.wait_final("after-storage", timeout=120) == ["RUNNING", "COMPLETED"]
    stop_agent(a)
    check_jobs(cloud, completed=completed, failed=failed)
    for job_id in failed:
        assert [u["state"] for u in cloud.uploads() if u["jobId"] == job_id] == ["aborted"], job_id


def test_database_killed_during_a_large_extraction(world, cloud, agents):
    a = running_agent(agents)
    rows = 300_000  # some 33 MB: far more than the part, the pipe and the sockets hold
    # Part 2 is held at the storage, so the query is midway when the server dies.
    cloud.add_fault(method="PUT", path="/storage/*/2", delay=3, times=1)
    publish_job(world, "db-killed", rows_query(rows))
    wait_for(lambda: cloud.requests(path="/storage/*/2"), timeout=120, what="part 2 on its way")
    try:
        world.db.kill()
        assert cloud.wait_final("db-killed", timeout=120) == ["RUNNING", "FAILED"]
    finally:
        world.db.start()
    # Part 1 was stored, then thrown away with the aborted upload.
    assert [u["state"] for u in cloud.uploads() if u["jobId"] == "db-killed"] == ["aborted"]
    assert "Uploaded part 1 (8388608 bytes, total: 8388608 bytes)" in a.messages()

    publish_job(world, "after-db", rows_query(TWO_PARTS_ROWS))
    assert cloud.wait_final("after-db", timeout=120) == ["RUNNING", "COMPLETED"]
    stop_agent(a)
    check_jobs(cloud, completed={"after-db": rows_object(TWO_PARTS_ROWS)},
               failed={"db-killed": "SQL execution error: error iterating rows: Lost connection to server during query"})


def test_cloud_unreachable_at_start_up(world, cloud, agents, notify):
    world.cloud.stop()
    try:
        a = agents(extra_env=notify.env)
        assert "READY=1" in notify.recv()
        a.wait_line("Restarting the gateway in 5s")
    finally:
        world.cloud.start()
    a.wait_line("Service is running...", timeout=60)
    msgs = a.messages()
    failures = [m for m in msgs if m.startswith("Service failed: ")]
    # The transport's own words for a refused connection (libcurl's).
    assert all(m.startswith('Service failed: Get "https://localhost:18443/info?version=') and
               m.endswith("Couldn't connect to server") for m in failures), failures
    pauses = [m for m in msgs if m.startswith("Restarting the gateway in ")]
    # 5 s, doubled for each further failure (the restart of the cloud may
    # take longer than one pause on a busy machine).
    assert pauses == [f"Restarting the gateway in {d}" for d in ("5s", "10s", "20s")[:len(pauses)]]
    assert len(failures) == len(pauses)

    publish_job(world, "after-cloud", rows_query(5))
    assert cloud.wait_final("after-cloud") == ["RUNNING", "COMPLETED"]
    a.proc.send_signal(signal.SIGTERM)
    assert a.wait_exit() == 0
    check_jobs(cloud, completed={"after-cloud": rows_object(5)})


def test_burst_of_200_jobs(world, cloud, agents, gate):
    """Ten workers held in their queries, a queue of 100: of 200 jobs
    published at once, the first ten run, up to 100 wait and the rest are
    dropped, each with its line."""
    a = running_agent(agents)
    ids = [f"burst-{i}" for i in range(200)]
    # The first ten wait at the gate; the others run at once when their turn comes.
    queries = {job_id: (Gate.query(i) if i < 10 else f"SELECT {i} AS n") for i, job_id in enumerate(ids)}
    gate.close()
    world.broker.publish_all(NEW_JOB_TOPIC, [json.dumps(extract_job(j, queries[j])) for j in ids])

    def handled():
        msgs = set(a.messages())
        return all(f"Job {j} queued for processing" in msgs or f"Job queue full, dropping job {j}" in msgs
                   for j in ids)
    wait_for(handled, timeout=120, what="every message handled")
    msgs = a.messages()
    accepted = [j for j in ids if f"Job {j} queued for processing" in msgs]
    dropped = [j for j in ids if f"Job queue full, dropping job {j}" in msgs]
    assert not set(accepted) & set(dropped)
    # Ten taken by the workers; up to 100 waiting (all 100 unless a worker
    # took its job only after the queue had filled).
    assert accepted[:10] == ids[:10]
    assert 100 <= len(accepted) <= 110, len(accepted)
    # Only the held ten have started.
    assert sorted(j for j in ids if cloud.reports_for(j)) == sorted(ids[:10])

    gate.open()
    wait_for(lambda: all(cloud.statuses(j)[-1:] == ["COMPLETED"] for j in accepted), timeout=300,
             interval=0.5, what="every accepted job completed")
    stop_agent(a)
    check_jobs(cloud, completed={j: n_object(ids.index(j)) for j in accepted}, unseen=dropped)
    # Never more than ten at once: a worker's final report comes before its next job's start.
    running, most = set(), 0
    for r in cloud.reports():
        status = r["report"].get("status")
        if status == "RUNNING":
            running.add(r["jobId"])
        elif status in ("COMPLETED", "FAILED"):
            running.discard(r["jobId"])
        most = max(most, len(running))
    assert most == 10
    print(f"burst: {len(accepted)} accepted, {len(dropped)} dropped")

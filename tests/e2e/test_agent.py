"""The real executable against the dev cloud, a private mosquitto over TLS
websockets and a private MariaDB."""

import json
import os
import signal
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

import harness
from harness import CHECK_JOBS_TOPIC, NEW_JOB_TOPIC, TOKEN, extract_job, running_agent, stop_agent, wait_for


@pytest.fixture(scope="module")
def sample_table(world):
    world.db.sql("""
        DROP TABLE IF EXISTS orders;
        CREATE TABLE orders (id INT PRIMARY KEY, customer VARCHAR(40), total DECIMAL(10,2));
        INSERT INTO orders VALUES (1, 'Ann <a&b>', 12.50), (2, 'Bob', 7.00);
    """)
    return ['{"customer":"Ann \\u003ca\\u0026b\\u003e","id":1,"total":"12.50"}',
            '{"customer":"Bob","id":2,"total":"7.00"}']


def test_refused_registration_is_fatal(world, cloud, agents):
    cloud.configure(info={TOKEN: {"status": 403, "json": {"message": "Forbidden", "code": 403}}})
    a = agents()
    assert a.wait_exit() == 1
    msgs = a.messages()
    assert msgs[-1] == "Service failed: unexpected status code: 403, with error map[code:403 message:Forbidden]"
    assert "Running in interactive mode..." in msgs
    assert not any("MQTT" in m for m in msgs)


def test_jobs_by_message_and_by_startup_poll_complete(world, cloud, agents, sample_table):
    cloud.configure(jobs=[extract_job("polled-1", "SELECT * FROM orders ORDER BY id"),
                          extract_job("running-elsewhere", status="RUNNING"),
                          extract_job("lower-case", status="pending")])
    a = running_agent(agents)
    msgs = a.messages()
    # Registration with the broker settings under "mqtt", then the start-up poll before subscribing.
    assert msgs.index("Checking for pending jobs...") < msgs.index(f"Subscribing to MQTT topic: {NEW_JOB_TOPIC}")
    assert "Found 1 new pending jobs, submitted to job queue" in msgs
    assert f"Successfully subscribed to check jobs MQTT topic: {CHECK_JOBS_TOPIC}" in msgs

    assert cloud.wait_final("polled-1") == ["RUNNING", "COMPLETED"]
    world.broker.publish(NEW_JOB_TOPIC, json.dumps(extract_job("pushed-1", "SELECT * FROM orders ORDER BY id")))
    assert cloud.wait_final("pushed-1") == ["RUNNING", "COMPLETED"]
    assert cloud.statuses("running-elsewhere") == []
    assert cloud.statuses("lower-case") == []

    objects = sorted(Path(world.cloud.dir, "storage", "objects").glob("*.jsonl"))
    contents = [p.read_text() for p in objects]
    assert "\n".join(sample_table) + "\n" in contents
    stop_agent(a)


def test_check_jobs_message_triggers_a_poll(world, cloud, agents):
    a = running_agent(agents)
    polls = len(cloud.requests(path="/jobs", method="GET"))
    world.broker.publish(CHECK_JOBS_TOPIC, "not even json")
    a.wait_line(f"Received check jobs message on topic {CHECK_JOBS_TOPIC}")
    wait_for(lambda: len(cloud.requests(path="/jobs", method="GET")) == polls + 1, what="a second poll")
    stop_agent(a)


def test_message_handling_edge_cases(world, cloud, agents):
    a = running_agent(agents)
    # Not a JSON object: dropped with both lines, later messages still arrive.
    world.broker.publish(NEW_JOB_TOPIC, "42")
    a.wait_line("[MQTT] ERROR: Failed to unmarshal job payload: ", prefix=True)
    a.wait_line("[MQTT] Invalid payload: 42")

    # Previews cut at 100 bytes; a job without an identifier is skipped.
    cmd100 = "x" * 100
    world.broker.publish(NEW_JOB_TOPIC, json.dumps({"id": "", "command": cmd100, "status": "PENDING"}))
    a.wait_line("[MQTT] ERROR: Received job with empty ID, skipping")
    assert f"[MQTT] Job Command preview: {cmd100}" in a.messages()
    cmd101 = "y" * 101
    world.broker.publish(NEW_JOB_TOPIC, json.dumps({"id": "", "command": cmd101, "status": "DONE"}))
    a.wait_line(f"[MQTT] Job Command preview: {'y' * 100}...")

    # An active job is not submitted twice.
    world.broker.publish(NEW_JOB_TOPIC, json.dumps(extract_job("slow-1", "SELECT SLEEP(3) AS s")))
    a.wait_line("[MQTT] Job slow-1 successfully queued for processing")
    wait_for(lambda: "RUNNING" in cloud.statuses("slow-1"), what="slow-1 running")
    world.broker.publish(NEW_JOB_TOPIC, json.dumps(extract_job("slow-1", "SELECT SLEEP(3) AS s")))
    a.wait_line("[MQTT] Job slow-1 is already being processed, skipping duplicate")
    assert cloud.wait_final("slow-1") == ["RUNNING", "COMPLETED"]
    stop_agent(a)


def test_interrupt_while_idle(world, cloud, agents):
    a = running_agent(agents)
    a.interrupt()
    assert a.wait_exit() == 0
    # The workers end with the run's context and log as they go.
    msgs = [m for m in a.messages() if not m.startswith("Worker ")]
    i = msgs.index("Received signal interrupt, shutting down gracefully...")
    assert msgs[i + 1:i + 3] == ["Waiting for active jobs to complete...", "All jobs completed, shutting down"]
    assert msgs[i + 3] == "JobManager shutting down..."
    assert msgs[-1] == "JobManager shutdown complete"


def test_interrupt_while_an_extraction_runs(world, cloud, agents):
    a = running_agent(agents)
    world.broker.publish(NEW_JOB_TOPIC, json.dumps(extract_job("long-1", "SELECT SLEEP(20) AS s")))
    wait_for(lambda: "RUNNING" in cloud.statuses("long-1"), what="long-1 running")
    a.interrupt()
    assert a.wait_exit() == 0
    reports = cloud.reports_for("long-1")
    assert reports[-1]["status"] == "FAILED"
    assert reports[-1]["statusReason"] == "context canceled"


def test_broker_restart_reconnects_and_keeps_the_subscription(world, cloud, agents):
    a = running_agent(agents)
    world.broker.stop()
    a.wait_line("MQTT connection lost (arch: ", prefix=True)
    world.broker.start()
    a.wait_line("MQTT connected successfully (arch: ", prefix=True, timeout=40)
    world.broker.publish(NEW_JOB_TOPIC, json.dumps(extract_job("after-restart")))
    assert cloud.wait_final("after-restart") == ["RUNNING", "COMPLETED"]
    assert sum(m.startswith("Subscribing to MQTT topic") for m in a.messages()) == 1
    stop_agent(a)


def test_broker_that_lost_the_session_gets_the_subscriptions_again(world, cloud, agents):
    a = running_agent(agents)
    subscription_lines = [f"Subscribing to MQTT topic: {NEW_JOB_TOPIC}",
                          f"Successfully subscribed to MQTT topic: {NEW_JOB_TOPIC}",
                          f"Subscribing to MQTT check jobs topic: {CHECK_JOBS_TOPIC}",
                          f"Successfully subscribed to check jobs MQTT topic: {CHECK_JOBS_TOPIC}"]
    world.broker.forget()
    a.wait_line("MQTT connection lost (arch: ", prefix=True)
    world.broker.start()
    wait_for(lambda: a.messages().count(subscription_lines[-1]) == 2, timeout=40, what="the subscriptions again")
    msgs = a.messages()
    again = msgs[msgs.index("Service is running...") + 1:]
    assert [m for m in again if m in subscription_lines] == subscription_lines
    world.broker.publish(NEW_JOB_TOPIC, json.dumps(extract_job("after-forgetting")))
    assert cloud.wait_final("after-forgetting") == ["RUNNING", "COMPLETED"]
    world.broker.publish(CHECK_JOBS_TOPIC, "poll")
    a.wait_line(f"Received check jobs message on topic {CHECK_JOBS_TOPIC}")
    stop_agent(a)


def test_no_proxy_host_is_reached_directly(world, cloud, agents):
    # Anything sent through this proxy fails; NO_PROXY exempts the API, the
    # storage and the broker alike (all on localhost here).
    refusing = "http://127.0.0.1:1"
    a = running_agent(agents, extra_env={"https_proxy": refusing, "HTTPS_PROXY": refusing, "NO_PROXY": "localhost"})
    world.broker.publish(NEW_JOB_TOPIC, json.dumps(extract_job("no-proxy-1")))
    assert cloud.wait_final("no-proxy-1") == ["RUNNING", "COMPLETED"]
    stop_agent(a)


def test_token_never_in_output(world, cloud, agents, sample_table):
    cloud.configure(jobs=[extract_job("secret-check", "SELECT * FROM orders")])
    a = running_agent(agents, extra_env={"MQTT_DEBUG": "true"})
    cloud.wait_final("secret-check")
    world.broker.publish(NEW_JOB_TOPIC, "{bad")
    a.wait_line("[MQTT] Invalid payload: {bad")
    stop_agent(a)
    out = a.all_output()
    assert TOKEN not in out
    assert harness.DB_PASSWORD not in out
    assert "[MQTT DEBUG]" in "\n".join(a.stdout)


def test_service_run_under_systemd_notify(world, cloud, agents, notify):
    a = agents(extra_env=notify.env)
    assert "READY=1" in notify.recv()
    a.wait_line("Service is running...")
    msgs = a.messages()
    assert "Running as service..." in msgs
    assert "Service is running" in msgs
    a.proc.send_signal(signal.SIGTERM)
    assert notify.recv().startswith("STOPPING=1")
    assert a.wait_exit() == 0
    # The handler waits for the run loop's shutdown before it reports the
    # service stopped.
    msgs = a.messages()
    assert (msgs.index("Service stopping...") < msgs.index("Context cancelled, shutting down...")
            < msgs.index("JobManager shutdown complete") < msgs.index("Service stopped")
            < msgs.index("Service exited"))


def sigterm_during_an_extraction(world, cloud, agents, notify, job_id):
    """A service run stopped by SIGTERM while an extraction job waits on its
    query with its upload open. Returns the agent, exited, and the upload."""
    a = agents(extra_env=notify.env)
    assert "READY=1" in notify.recv()
    a.wait_line("Service is running...")
    world.broker.publish(NEW_JOB_TOPIC, json.dumps(extract_job(job_id, "SELECT SLEEP(30) AS s")))

    def upload():
        ups = [u for u in cloud.control("GET", "uploads") if u["jobId"] == job_id]
        return ups[0] if ups else None
    wait_for(lambda: "RUNNING" in cloud.statuses(job_id) and upload(), what=f"{job_id} uploading")
    # The cloud records the upload before its answer reaches the agent: stop
    # only once the agent knows the upload id it must abort.
    a.wait_line("Initialized multipart upload with ID: ", prefix=True)
    a.proc.send_signal(signal.SIGTERM)
    assert a.wait_exit() == 0
    return a, upload()


def test_service_stop_reports_a_running_job(world, cloud, agents, notify):
    a, _ = sigterm_during_an_extraction(world, cloud, agents, notify, "svc-long")
    # Reported before the process ended.
    reports = cloud.reports_for("svc-long")
    assert reports[-1]["status"] == "FAILED"
    assert reports[-1]["statusReason"] == "context canceled"
    # Stop pending while the run loop shut down: systemd extends its stop
    # timeout by 10 s from each message; the last one comes when it is over.
    stopping = notify.drain()
    assert stopping[0] == "STOPPING=1\nEXTEND_TIMEOUT_USEC=10000000"
    assert stopping[-1] == "STOPPING=1"
    msgs = a.messages()
    assert msgs.index("Service stopping...") < msgs.index("Job svc-long finished. Status: FAILED")
    assert msgs.index("Job svc-long finished. Status: FAILED") < msgs.index("Service stopped")


def test_service_stop_aborts_a_running_jobs_upload(world, cloud, agents, notify):
    _, upload = sigterm_during_an_extraction(world, cloud, agents, notify, "svc-abort")
    assert upload["state"] == "aborted"


def test_service_run_with_bad_configuration_exits_one(world, cloud, agents, notify):
    a = agents(config={"token": TOKEN, "driver": "oracle", "connection_url": "x"}, extra_env=notify.env)
    assert a.wait_exit() == 1
    msgs = a.messages()
    assert any(m.startswith("Failed to get config: configuration validation failed: driver must be one of")
               for m in msgs)
    assert msgs[-1] == "Service exited"


@pytest.mark.parametrize("log_to_file", [True, False])
def test_crash_history_lines_reach_the_log_file(tmp_path, secrets_audit, log_to_file):
    """The crash-history step runs before the log file can be opened: its
    lines are kept and written into service.log first once it opens, and
    from then on the log goes only there. The registration fails at a
    closed proxy port, which ends the run."""
    config = {"token": TOKEN, "driver": "mysql", "connection_url": "u:p@tcp(127.0.0.1:1)/none",
              "log_to_file": log_to_file}
    folder, env = harness.program_folder(tmp_path, None, None, config, ca_bundle=[],
                                         extra_env={"https_proxy": "http://127.0.0.1:1", "no_proxy": ""})
    for k in ("HTTPS_PROXY", "ALL_PROXY", "all_proxy", "NO_PROXY"):
        env.pop(k, None)
    # service.log is written beside the executable.
    exe = folder / "velto-etl-service"
    shutil.copyfile(harness.executable(), exe)
    exe.chmod(0o755)
    data = Path(env["PROGRAMDATA"]) / "velto-etl"
    data.mkdir(parents=True)
    (data / "crash-history.json").write_text("{not json")

    r = subprocess.run([str(exe)], cwd=folder, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    assert r.returncode == 1, r.stderr
    said = [harness.Agent.message(l) for l in r.stderr.decode(errors="replace").splitlines()]
    warning = "Warning: could not load crash history: failed to parse crash history: "
    assert [m for m in said if m.startswith(warning)], said
    log = folder / "service.log"
    if not log_to_file:
        assert not log.exists()
        assert said[-1].startswith("Service failed: "), said
        return
    secrets_audit.file(log)
    logged = [harness.Agent.message(l) for l in log.read_text(errors="replace").splitlines()]
    assert logged[0].startswith(warning), logged
    assert logged[1].startswith("Service starting... Interactive mode: true"), logged
    assert logged[-1].startswith("Service failed: "), logged
    # Standard error has the early lines only, the same as the file's first.
    assert said == logged[:len(said)], (said, logged)
    assert not any(m.startswith("Service starting") for m in said)

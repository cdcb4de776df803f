"""The x86_64 velto-etl-service.exe under wine64 against the dev cloud,
mosquitto over TLS websockets and MariaDB on loopback: as a real Windows
service created through the service manager, and in interactive runs that
show where its TLS trust comes from."""

import datetime
import json
import shutil
from pathlib import Path

import pytest

import harness
from conftest import agent_config, extract_job
from harness import NEW_JOB_TOPIC, TOKEN, wait_for
from winehost import (CZECH_FOLDER, ERROR_SERVICE_REQUEST_TIMEOUT, ERROR_SERVICE_SPECIFIC_ERROR, RUNNING,
                      STOPPED, install_agent, wait_log_line, windows_path)


@pytest.fixture(scope="module")
def orders(world):
    world.db.sql("""
        DROP TABLE IF EXISTS wine_orders;
        CREATE TABLE wine_orders (id INT PRIMARY KEY, customer VARCHAR(40), total DECIMAL(10,2));
        INSERT INTO wine_orders VALUES (1, 'Zoë <z&z>', 12.50), (2, 'Bob', 7.00);
    """)
    return ('{"customer":"Zo\u00eb \\u003cz\\u0026z\\u003e","id":1,"total":"12.50"}\n'
            '{"customer":"Bob","id":2,"total":"7.00"}\n')


def final_statuses(cloud, job_id, timeout=90):
    def final():
        s = [r.get("status", "heartbeat") for r in cloud.reports_for(job_id)]
        return s if s and s[-1] in ("COMPLETED", "FAILED") else None
    return wait_for(final, timeout=timeout, what=f"final report of {job_id}")


def test_service_registers_runs_an_extraction_and_stops(prefix, world, cloud, service, test_roots, orders,
                                                        tmp_path):
    data = prefix.unix_path(prefix.service_program_data) / "velto-etl"
    shutil.rmtree(data, ignore_errors=True)
    exe = install_agent(tmp_path / CZECH_FOLDER, agent_config(world))
    log = exe.parent / "service.log"
    name = service(exe)

    before = datetime.datetime.now(datetime.timezone.utc)
    answer = prefix.call("start", name)
    assert answer["ok"], answer
    status = prefix.wait_state(name, RUNNING)
    assert status["state"] == RUNNING
    assert status["controlsAccepted"] == 5  # stop and shutdown

    # Registration and the broker: trusted through the Windows root store
    # alone, since the service's environment has no SSL_CERT_FILE.
    wait_log_line(log, "Service is running...")
    info = cloud.requests(path="/info", method="GET")
    assert info and info[0]["path"].startswith("/info?version=")

    world.broker.publish(NEW_JOB_TOPIC, json.dumps(extract_job("wine-1", "SELECT * FROM wine_orders ORDER BY id")))
    assert final_statuses(cloud, "wine-1") == ["RUNNING", "COMPLETED"]
    objects = sorted(Path(world.cloud.dir, "storage", "objects").glob("*.jsonl"))
    assert [p.read_text(encoding="utf-8") for p in objects] == [orders]

    assert prefix.call("stop", name)["ok"]
    status = prefix.wait_state(name, STOPPED)
    assert status["state"] == STOPPED
    assert (status["win32ExitCode"], status["serviceSpecificExitCode"]) == (0, 0)

    msgs = wait_log_line(log, "Service exited")
    # The start, in the order the entry and the handler log it.
    start = [m for m in msgs if m.startswith(("Service starting", "Running as", "Starting Windows service",
                                               "Service is running"))]
    assert start[:3] == ["Service starting... Interactive mode: false (arch: amd64)", "Running as service...",
                         f"Starting Windows service '{name}'..."]
    assert start[3].startswith("Service starting... (Version: ")
    assert start[4:6] == ["Service is running", "Service is running..."]
    assert msgs.index("Service stopping...") < msgs.index("Service stopped") < msgs.index("Service exited")
    assert "MQTT client connected successfully (arch: amd64)" in msgs
    text = log.read_text(encoding="utf-8")
    assert TOKEN not in text and harness.DB_PASSWORD not in text

    # The start was recorded in the data folder under the service's
    # PROGRAMDATA: local time with its offset, no update yet.
    history = json.loads((data / "crash-history.json").read_text())
    assert list(history) == ["start_times", "last_update_time"], history
    [started] = history["start_times"]
    assert abs(datetime.datetime.fromisoformat(started) - before) < datetime.timedelta(minutes=2), started
    assert history["last_update_time"] == "0001-01-01T00:00:00Z"


def test_bad_configuration_stops_with_service_specific_exit_code(prefix, world, service, tmp_path):
    exe = install_agent(tmp_path / "VeltoETL", agent_config(world, driver="oracle"))
    name = service(exe)
    answer = prefix.call("start", name)
    # Wine's manager may call a service that is gone again by the time it
    # looks a start that timed out.
    assert answer["ok"] or answer["code"] == ERROR_SERVICE_REQUEST_TIMEOUT, answer
    status = prefix.wait_state(name, STOPPED)
    assert status["state"] == STOPPED
    assert (status["win32ExitCode"], status["serviceSpecificExitCode"]) == (ERROR_SERVICE_SPECIFIC_ERROR, 1)
    # A configuration that fails its checks cannot send the log to a file.
    assert not (exe.parent / "service.log").exists()


def interactive_agent(prefix, world, tmp_path, extra_env=None):
    exe = install_agent(tmp_path / "agent", agent_config(world, log_to_file=False))
    return prefix.start(exe, cwd=exe.parent, extra_env=extra_env)


def test_without_any_trusted_root_registration_fails(prefix, world, cloud, tmp_path):
    # Neither the store nor SSL_CERT_FILE knows the dev cloud's CA.
    run = interactive_agent(prefix, world, tmp_path)
    assert run.wait_exit() == 1
    last = run.messages()[-1]
    assert last.startswith("Service failed: ") and "SSL certificate problem" in last, last


def test_ssl_cert_file_is_still_honoured(prefix, world, cloud, tmp_path):
    bundle = tmp_path / "bundle.crt"
    bundle.write_text(Path(world.cloud.ca).read_text() + Path(world.broker.ca).read_text())
    run = interactive_agent(prefix, world, tmp_path, extra_env={"SSL_CERT_FILE": windows_path(bundle)})
    try:
        run.wait_line("Service is running...")
        assert "MQTT client connected successfully (arch: amd64)" in run.messages()
    finally:
        run.stop()

"""TLS with the real executable: the API, the part uploads and the broker
each refuse a server whose certificate comes from a CA the agent does not
trust, or names another host, and send it nothing. (That no secret reaches a
log, an output or a failure reason is checked over the whole run, in
conftest.py.)"""

import json
import socket
import subprocess
from pathlib import Path

import pytest

from harness import (CLOUD_PORT, MQTT_WSS_PORT, NEW_JOB_TOPIC, DevCloud, extract_job, gateway_record,
                     running_agent, stop_agent)

IMPOSTOR_PORT = 18445

NOT_TRUSTED = "SSL certificate problem: unable to get local issuer certificate"
OTHER_HOST = "SSL: no alternative certificate subject name matches target host name 'localhost'"


def other_host_certs(ca_dir: Path, dest: Path) -> Path:
    """Certificates for the dev cloud: the trusted test CA, and a server
    certificate from it for a host that is not the one the agent calls."""
    dest.mkdir(exist_ok=True)
    for name in ("ca.crt", "ca.key"):
        (dest / name).write_bytes((ca_dir / name).read_bytes())
    (dest / "server.ext").write_text("subjectAltName=DNS:elsewhere.example\nextendedKeyUsage=serverAuth\n")

    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=dest, check=True, capture_output=True)

    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=elsewhere.example")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.crt", "-days", "30", "-extfile", "server.ext")
    return dest


@pytest.fixture(scope="module")
def impostor_certs(world):
    """Certificate folders by case; None: a CA of the server's own making."""
    return {"untrusted CA": None,
            "other host": other_host_certs(Path(world.cloud.ca).parent, world.workdir / "other-host-certs")}


# case, the end of the refusal's text
HTTPS_CASES = [("untrusted CA", NOT_TRUSTED), ("other host", OTHER_HOST)]


@pytest.mark.parametrize("case, cause", HTTPS_CASES)
def test_api_refuses_the_server(world, agents, impostor_certs, case, cause):
    world.cloud.stop()
    try:
        impostor = DevCloud(world.workdir, name=f"api-impostor-{case}", port=CLOUD_PORT,
                            cert_dir=impostor_certs[case])
        try:
            a = agents()
            assert a.wait_exit() == 1
            last = a.messages()[-1]
            assert last.startswith('Service failed: Get "https://localhost:18443/info?version='), last
            assert last.endswith(f'": {cause}'), last
            assert impostor.requests() == []
        finally:
            impostor.stop()
    finally:
        world.cloud.start()


def test_part_uploads_refuse_the_storage(world, cloud, agents, impostor_certs):
    a = running_agent(agents)
    for case, cause in HTTPS_CASES:
        job_id = f"tls-parts-{case.replace(' ', '-')}"
        impostor = DevCloud(world.workdir, name=f"storage-impostor-{case}", port=IMPOSTOR_PORT,
                            cert_dir=impostor_certs[case])
        try:
            cloud.configure(storage_origin=f"https://localhost:{IMPOSTOR_PORT}")
            world.broker.publish(NEW_JOB_TOPIC, json.dumps(extract_job(job_id, "SELECT 1 AS n")))
            assert cloud.wait_final(job_id) == ["RUNNING", "FAILED"]
            (up,) = [u for u in cloud.uploads() if u["jobId"] == job_id]
            # Three attempts, each refused; the reason names the part's URL
            # without its signature.
            assert cloud.reports_for(job_id)[-1]["statusReason"] == (
                f'Upload error: failed to upload part 1: Put "https://localhost:{IMPOSTOR_PORT}/storage/'
                f'{up["uploadId"]}/1": {cause}')
            assert up["state"] == "aborted"
            assert impostor.requests() == []
        finally:
            impostor.stop()
    stop_agent(a)


@pytest.mark.parametrize("case", ["untrusted CA", "other host"])
def test_broker_is_refused(world, cloud, agents, case):
    if case == "untrusted CA":
        a = agents(ca_bundle=[world.cloud.ca, world.broker.other_ca])
    else:
        # The broker's websockets listener answers on every loopback address
        # (so what is refused is its certificate, which names only localhost
        # and 127.0.0.1).
        socket.create_connection(("127.0.0.2", MQTT_WSS_PORT), timeout=5).close()
        record = gateway_record()
        record["mqtt"]["endpoint"] = f"127.0.0.2:{MQTT_WSS_PORT}"
        cloud.configure(gateway=record)
        a = agents()
    assert a.wait_exit(timeout=90) == 1
    msgs = a.messages()
    assert any(m.startswith("Connection error: failed to connect to mqtt (arch: ") for m in msgs)
    assert msgs[-1].startswith("Service failed: failed to connect to mqtt (arch: ")
    assert msgs[-1].endswith("MQTT error [-1]: TCP/TLS connect failure")

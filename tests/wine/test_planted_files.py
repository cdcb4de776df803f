"""Files that OpenSSL would read by itself from the folder fixed when it was
built ("C:\\Program Files (x86)\\Common Files\\SSL" in the 32-bit build, which
32-bit Windows does not have and any user may create): a configuration that
would change every TLS connection, and a root certificate that would be
trusted. Planted there in the prefix, neither reaches the agent."""

import re
import shutil
from pathlib import Path

import pytest

from harness import wait_for
from test_service import interactive_agent
from winehost import BUILD, windows_path

PLANTED_CNF = """openssl_conf = planted
[planted]
ssl_conf = planted_ssl
[planted_ssl]
system_default = planted_tls
[planted_tls]
# No protocol OpenSSL 3 allows at its default security level: read, this
# file fails every TLS connection.
MaxProtocol = TLSv1.1
"""


def openssl_dir(exe: Path) -> str:
    """OpenSSL's build-time folder, as the program carries it."""
    found = re.search(rb'OPENSSLDIR: "([^"]+)"', exe.read_bytes())
    assert found, f"no OPENSSLDIR in {exe}"
    return found.group(1).decode().replace("/", "\\")


@pytest.fixture
def ssl_folder(prefix):
    """The build-time folder made in the prefix, as a user would make it;
    removed afterwards."""
    windows = openssl_dir(BUILD / "velto-etl-service.exe")
    folder = prefix.unix_path(windows)
    existed = folder.exists()
    folder.mkdir(parents=True, exist_ok=True)
    yield folder
    if not existed:
        shutil.rmtree(folder)


def test_a_planted_openssl_cnf_is_not_read(prefix, world, cloud, test_roots, ssl_folder, tmp_path):
    (ssl_folder / "openssl.cnf").write_text(PLANTED_CNF)
    try:
        run = interactive_agent(prefix, world, tmp_path)
        try:
            run.wait_line("Service is running...")
            run.wait_line("MQTT client connected successfully (arch: amd64)")
        finally:
            run.stop()
    finally:
        (ssl_folder / "openssl.cnf").unlink()


def test_a_planted_root_certificate_is_not_trusted(prefix, world, cloud, ssl_folder, tmp_path):
    # The cloud is trusted through the Windows store; the broker's CA only
    # in the planted file.
    cloud_ca = windows_path(world.cloud.ca)
    assert prefix.call("root-add", cloud_ca)["ok"]
    (ssl_folder / "cert.pem").write_text(Path(world.broker.ca).read_text())
    try:
        run = interactive_agent(prefix, world, tmp_path)
        try:
            refused = "Connection error: failed to connect to mqtt (arch: amd64)"
            wait_for(lambda: any(m.startswith(refused) for m in run.messages()), timeout=90, interval=0.2,
                     what=repr(refused))
        finally:
            run.stop()
        assert "MQTT client connected successfully (arch: amd64)" not in run.messages()
    finally:
        (ssl_folder / "cert.pem").unlink()
        prefix.call("root-remove", cloud_ca)

"""Files that the libraries would read or load by themselves from where a
user can put them. OpenSSL's folder fixed when it was built ("C:\\Program
Files (x86)\\Common Files\\SSL" in the 32-bit build, which 32-bit Windows
does not have and any user may create): a configuration that would change
every TLS connection, and a root certificate that would be trusted. MariaDB
Connector/C's plugins: a DLL for the plugin a server asks for, in the
current folder. Planted in the prefix, none reaches the agent."""

import json
import re
import shutil
import subprocess
from pathlib import Path

import pytest

import harness
from conftest import agent_config
from harness import wait_for
from test_service import interactive_agent
from winehost import BUILD, WINE, install_agent, wine_env, windows_path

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


PLANTED_DLL = r"""
#include <windows.h>
BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
  (void)module; (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) {
    HANDLE f = CreateFileA(MARKER, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
  }
  return TRUE;
}
"""


@pytest.fixture
def pam_user(world):
    """A database user of the PAM plugin: the server asks the client for the
    "dialog" plugin, which the agent does not link in."""
    world.db.sql("""
        SET @have = (SELECT COUNT(*) FROM information_schema.plugins WHERE plugin_name = 'pam');
        EXECUTE IMMEDIATE IF(@have = 0, "INSTALL SONAME 'auth_pam'", 'DO 0');
        CREATE OR REPLACE USER 'velto_pam'@'127.0.0.1' IDENTIFIED VIA pam;
    """)
    yield "velto_pam"
    world.db.sql("DROP USER IF EXISTS 'velto_pam'@'127.0.0.1';")


def test_a_plugin_the_server_asks_for_is_not_loaded_from_where_users_can_put_one(prefix, world, pam_user,
                                                                                    tmp_path):
    # Without a plugin folder the connector asks Windows for the bare DLL
    # name, which is looked for in the current folder and along PATH too: a
    # DLL there that leaves a mark when it is loaded.
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    marker = tmp_path / "loaded"
    source = tmp_path / "dialog.c"
    source.write_text(PLANTED_DLL)
    subprocess.run(["x86_64-w64-mingw32-gcc", "-shared", "-o", str(cwd / "dialog.dll"), str(source),
                    f'-DMARKER="{windows_path(marker)}"'.replace("\\", "\\\\")], check=True)
    folder = tmp_path / "Velto ETL"
    dsn = f"{pam_user}:any@tcp(127.0.0.1:{harness.MARIADB_PORT})/velto"
    install_agent(folder, agent_config(world, connection_url=dsn))
    shutil.copy2(BUILD / "velto-etl.exe", folder / "velto-etl.exe")
    done = subprocess.run([WINE, str(folder / "velto-etl.exe"), "check", "--json"], cwd=cwd, env=wine_env(),
                          capture_output=True, text=True, timeout=300)
    database = [c for c in json.loads(done.stdout)["checks"] if c["name"] == "database"]
    assert database and database[0]["verdict"] == "fail", done.stdout
    assert not marker.exists(), "the planted plugin was loaded"
    plugins = windows_path(folder / "plugin")
    assert "Plugin dialog could not be loaded: " in database[0]["detail"], database[0]
    assert f"Library path is '{plugins}\\dialog.dll'" in database[0]["detail"], database[0]

import shutil
import subprocess

import winehost
from conftest import agent_config
from winehost import BUILD, WINE, install_agent, wine_env

NAME = "VeltoETL-wine-manager"
SERVICE_AUTO_START = 2


def manager(folder, *args):
    """velto-etl.exe from the install folder, as an administrator runs it."""
    return subprocess.run([WINE, str(folder / "velto-etl.exe"), *args], cwd=folder, env=wine_env(),
                          capture_output=True, text=True, timeout=180)


def test_install_reads_back_is_idempotent_and_uninstall_removes(prefix, world, tmp_path):
    folder = tmp_path / "Velto ETL"
    service_exe = install_agent(folder, agent_config(world, service_name="wine-manager"))
    shutil.copy2(BUILD / "velto-etl.exe", folder / "velto-etl.exe")
    prefix.remove_service(NAME)
    try:
        for run in ("first", "again"):
            done = manager(folder, "install")
            assert done.returncode == 0, (run, done.stdout, done.stderr)
            config = prefix.call("config", NAME)
            assert config["ok"], (run, config)
            assert config["binaryPath"] == f'"{winehost.windows_path(service_exe)}"', run
            assert config["startType"] == SERVICE_AUTO_START, run
            assert config["account"] == "LocalSystem", run
        assert "updated" in done.stdout, done.stdout

        done = manager(folder, "uninstall")
        assert done.returncode == 0, (done.stdout, done.stderr)
        assert f"service {NAME} removed" in done.stdout, done.stdout
        gone = prefix.call("query", NAME)
        assert not gone["ok"], gone

        done = manager(folder, "uninstall")
        assert done.returncode == 0, (done.stdout, done.stderr)
        assert f"service {NAME} is not installed" in done.stdout, done.stdout
    finally:
        prefix.remove_service(NAME)

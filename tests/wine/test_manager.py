import shutil
import subprocess

import winehost
from conftest import agent_config
from winehost import BUILD, WINE, install_agent, wine_env

NAME = "VeltoETL-wine-manager"
SERVICE_AUTO_START = 2


def manager(folder, *args):
    """velto-etl.exe from the install folder, as an administrator runs it.
    Every command of it says something; a run that ended without a word is
    one Wine did not start (seen now and then while its server is busy), and
    is run once more."""
    for _ in range(2):
        done = subprocess.run([WINE, str(folder / "velto-etl.exe"), *args], cwd=folder, env=wine_env(),
                              capture_output=True, text=True, timeout=180)
        if done.stdout or done.stderr:
            break
    return done


def event_message_file(name):
    """The EventMessageFile of the event source NAME as the registry holds
    it; None when there is no such source."""
    key = rf"HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\{name}"
    done = subprocess.run([WINE, "reg", "query", key, "/v", "EventMessageFile"], env=wine_env(),
                          capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        return None
    for line in done.stdout.splitlines():
        words = line.split(None, 2)
        if words[:2] == ["EventMessageFile", "REG_EXPAND_SZ"]:
            return words[2].strip()
    raise AssertionError(f"no EventMessageFile of the type REG_EXPAND_SZ in: {done.stdout}")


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
        # The event source names the service's executable for the texts.
        assert event_message_file(NAME) == winehost.windows_path(service_exe)

        done = manager(folder, "uninstall")
        assert done.returncode == 0, (done.stdout, done.stderr)
        assert f"service {NAME} removed" in done.stdout, done.stdout
        gone = prefix.call("query", NAME)
        assert not gone["ok"], gone
        assert event_message_file(NAME) is None

        done = manager(folder, "uninstall")
        assert done.returncode == 0, (done.stdout, done.stderr)
        assert f"service {NAME} is not installed" in done.stdout, done.stdout
    finally:
        prefix.remove_service(NAME)


def test_install_protects_config_yaml_before_anything_else_can_fail(prefix, world, tmp_path):
    # No velto-etl-service.exe: the install stops there, with the token
    # already closed to other users.
    folder = tmp_path / "Velto ETL"
    install_agent(folder, agent_config(world, service_name="wine-manager"))
    (folder / "velto-etl-service.exe").unlink()
    shutil.copy2(BUILD / "velto-etl.exe", folder / "velto-etl.exe")
    done = manager(folder, "install")
    assert done.returncode != 0, done.stdout
    assert "no velto-etl-service.exe beside velto-etl" in done.stderr, done.stderr
    assert done.stdout.splitlines()[0].endswith("config.yaml readable by SYSTEM and Administrators only"), done.stdout


def test_networkservice_install_takes_the_data_folder_over_and_drives_the_service(prefix, world, tmp_path):
    # A data folder someone else made first, open to everyone, with a crash
    # history naming their own program as the backup to restore.
    data = prefix.unix_path("C:\\ProgramData") / "velto-etl"
    shutil.rmtree(data, ignore_errors=True)
    for left in data.parent.glob("velto-etl.untrusted-*"):  # an earlier failed run's
        shutil.rmtree(left, ignore_errors=True)
    data.mkdir()
    data.chmod(0o777)
    (data / "crash-history.json").write_text('{"backup_path": "C:\\\\Users\\\\Public\\\\evil.exe"}')
    aside = []
    folder = tmp_path / "Velto ETL"
    service_exe = install_agent(folder, agent_config(world, service_name="wine-manager", use_local_system=False))
    shutil.copy2(BUILD / "velto-etl.exe", folder / "velto-etl.exe")
    prefix.remove_service(NAME)
    try:
        done = manager(folder, "install")
        assert done.returncode == 0, (done.stdout, done.stderr)
        config = prefix.call("config", NAME)
        assert config["ok"], config
        assert config["account"] == "NT AUTHORITY\\NetworkService", config
        assert config["binaryPath"] == f'"{winehost.windows_path(service_exe)}"'
        # Started with the rights NetworkService is given on it: Wine's
        # manager refuses an operation the handle was not opened for.
        assert f"service {NAME} running" in done.stdout, done.stdout

        assert data.is_dir() and not (data / "crash-history.json").exists()
        aside = sorted(data.parent.glob("velto-etl.untrusted-*"))
        assert len(aside) == 1, aside
        assert (aside[0] / "crash-history.json").exists()
        assert f"moved aside to C:\\ProgramData\\{aside[0].name}" in done.stderr + done.stdout, (done.stdout,
                                                                                                done.stderr)

        done = manager(folder, "uninstall")
        assert done.returncode == 0, (done.stdout, done.stderr)
        assert f"service {NAME} removed" in done.stdout, done.stdout
    finally:
        prefix.remove_service(NAME)
        for a in aside:
            shutil.rmtree(a, ignore_errors=True)

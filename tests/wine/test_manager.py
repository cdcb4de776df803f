import json
import shutil
import subprocess
from pathlib import Path

import winehost
from conftest import agent_config
from winehost import BUILD, CZECH_FOLDER, WINE, install_agent, wine_env, write_config

NAME = "VeltoETL-wine-manager"
SERVICE_AUTO_START = 2
RUNNING = winehost.RUNNING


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


def uninstall_removes(prefix, folder, name):
    done = manager(folder, "uninstall")
    assert done.returncode == 0, (done.stdout, done.stderr)
    assert f"service {name} removed" in done.stdout, done.stdout
    assert not prefix.call("query", name)["ok"], done.stdout


def event_message_file(prefix, name):
    """The EventMessageFile of the event source NAME as the registry holds
    it; None when there is no such source."""
    answer = prefix.call("reg-text", rf"SYSTEM\CurrentControlSet\Services\EventLog\Application\{name}",
                         "EventMessageFile")
    return answer["value"] if answer["ok"] else None


def test_install_reads_back_is_idempotent_and_uninstall_removes(prefix, world, tmp_path):
    folder = tmp_path / CZECH_FOLDER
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
        assert event_message_file(prefix, NAME) == winehost.windows_path(service_exe)

        uninstall_removes(prefix, folder, NAME)
        assert event_message_file(prefix, NAME) is None

        done = manager(folder, "uninstall")
        assert done.returncode == 0, (done.stdout, done.stderr)
        assert f"service {NAME} is not installed" in done.stdout, done.stdout
    finally:
        prefix.remove_service(NAME)


def test_install_protects_config_yaml_before_anything_else_can_fail(prefix, world, tmp_path):
    # No velto-etl-service.exe: the install stops there, with the token
    # already closed to other users.
    folder = tmp_path / CZECH_FOLDER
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
    folder = tmp_path / CZECH_FOLDER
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

        uninstall_removes(prefix, folder, NAME)
    finally:
        prefix.remove_service(NAME)
        for a in aside:
            shutil.rmtree(a, ignore_errors=True)


def test_check_runs_as_a_short_lived_service_of_the_services_account(prefix, world, tmp_path, test_roots):
    # Wine's manager does not apply a service's own Environment value (seen:
    # a proxy named there is not used), so what this shows is the way
    # there and back: a "-check" service of the service's account, its
    # report read back through the data folder, and nothing left behind.
    folder = tmp_path / CZECH_FOLDER
    install_agent(folder, agent_config(world, service_name="wine-manager"))
    shutil.copy2(BUILD / "velto-etl.exe", folder / "velto-etl.exe")
    prefix.remove_service(NAME)
    prefix.remove_service(NAME + "-check")
    try:
        done = manager(folder, "install")
        assert done.returncode == 0, (done.stdout, done.stderr)

        mine = json.loads(manager(folder, "check", "--json", "--as-me").stdout)
        assert "account" not in mine

        done = manager(folder, "check", "--json")
        assert done.returncode == 0, (done.stdout, done.stderr)
        doc = json.loads(done.stdout)
        assert doc["account"] == "LocalSystem, the service's account, with the service's environment", doc
        assert doc["config"] == winehost.windows_path(folder / "config.yaml"), doc
        assert [c["verdict"] for c in doc["checks"]] == [c["verdict"] for c in mine["checks"]], (doc, mine)
        text = manager(folder, "check").stdout
        assert text.splitlines()[0] == "Checks ran as LocalSystem, the service's account, with the service's environment."
        # The check's service and its report are gone.
        assert not prefix.call("query", NAME + "-check")["ok"]
        data = prefix.unix_path("C:\\ProgramData") / "velto-etl"
        assert not list(data.glob("check-result-*")), list(data.iterdir())
    finally:
        prefix.remove_service(NAME + "-check")
        prefix.remove_service(NAME)


def test_renamed_service_replaces_the_old_and_a_broken_configuration_still_finds_it(prefix, world, tmp_path):
    folder = tmp_path / CZECH_FOLDER
    service_exe = install_agent(folder, agent_config(world, service_name="wine-manager"))
    shutil.copy2(BUILD / "velto-etl.exe", folder / "velto-etl.exe")
    renamed = NAME + "-renamed"
    prefix.remove_service(NAME)
    prefix.remove_service(renamed)
    try:
        done = manager(folder, "install")
        assert done.returncode == 0, (done.stdout, done.stderr)

        # service_name changed: one agent still, under the new name.
        write_config(folder, agent_config(world, service_name="wine-manager-renamed"))
        done = manager(folder, "install")
        assert done.returncode == 0, (done.stdout, done.stderr)
        assert f"service {NAME} runs " in done.stdout and f"replaced by {renamed}" in done.stdout, done.stdout
        assert not prefix.call("query", NAME)["ok"], done.stdout
        config = prefix.call("config", renamed)
        assert config["ok"] and config["binaryPath"] == f'"{winehost.windows_path(service_exe)}"', config
        assert prefix.query(renamed)["state"] == RUNNING

        # A configuration that no longer loads names no service: the
        # registration of this folder's program does.
        (folder / "config.yaml").write_text("driver: [\n")
        done = manager(folder, "status")
        assert done.returncode == 0, (done.stdout, done.stderr)
        assert done.stdout.startswith(f"service   {renamed}: running (found by its program"), done.stdout

        uninstall_removes(prefix, folder, renamed)
    finally:
        prefix.remove_service(NAME)
        prefix.remove_service(renamed)


def test_uninstall_waits_for_a_stop_that_takes_over_half_a_minute(prefix, world, tmp_path):
    # In the agent's place, a service that stays stop pending for 40 s (the
    # agent's own stop may take up to a minute with its jobs' final reports).
    folder = tmp_path / CZECH_FOLDER
    program = install_agent(folder, agent_config(world, service_name="wine-manager"))
    shutil.copy2(BUILD / "velto_install_test_service.exe", program)
    shutil.copy2(BUILD / "velto-etl.exe", folder / "velto-etl.exe")
    prefix.remove_service(NAME)
    try:
        assert prefix.call("create", NAME, f'"{winehost.windows_path(program)}" 0 40000')["ok"]
        assert prefix.call("start", NAME)["ok"]
        assert prefix.wait_state(NAME, RUNNING)["state"] == RUNNING
        uninstall_removes(prefix, folder, NAME)
    finally:
        prefix.remove_service(NAME)


def test_a_service_marked_for_deletion_says_what_to_close(prefix, world, tmp_path):
    folder = tmp_path / CZECH_FOLDER
    install_agent(folder, agent_config(world, service_name="wine-manager"))
    shutil.copy2(BUILD / "velto-etl.exe", folder / "velto-etl.exe")
    prefix.remove_service(NAME)
    held = False
    try:
        assert manager(folder, "install").returncode == 0
        # An open handle, as the Services console keeps, outlives the removal.
        assert prefix.call("hold", NAME)["ok"]
        held = True
        done = manager(folder, "uninstall")
        assert done.returncode == 0, (done.stdout, done.stderr)
        done = manager(folder, "install")
        assert done.returncode != 0, done.stdout
        assert "marked the service for deletion" in done.stderr and "Services console" in done.stderr, done.stderr
        prefix.call("release", NAME)
        held = False
        done = manager(folder, "install")
        assert done.returncode == 0, (done.stdout, done.stderr)
    finally:
        if held:
            prefix.call("release", NAME)
        prefix.remove_service(NAME)


def install_cmd(source, dest):
    """packaging/windows/install.cmd from `source`, installing into `dest`."""
    # Named from its own folder, as a double click starts it: Wine's cmd
    # cannot start a script named by a path outside the ANSI code page. Its
    # own lines are in the console's code page.
    for _ in range(2):
        done = subprocess.run([WINE, "cmd", "/c", "install.cmd", winehost.windows_path(dest)], cwd=source,
                              env=wine_env(), capture_output=True, text=True, errors="replace", timeout=300)
        if done.stdout or done.stderr:
            break
    return done


def test_install_cmd_runs_again_while_the_service_runs_and_from_the_install_folder(prefix, world, tmp_path):
    release = tmp_path / "release"
    install_agent(release, agent_config(world, service_name="wine-manager"))
    shutil.copy2(BUILD / "velto-etl.exe", release / "velto-etl.exe")
    shutil.copy2(Path(__file__).resolve().parents[2] / "packaging" / "windows" / "install.cmd", release)
    dest = tmp_path / CZECH_FOLDER
    prefix.remove_service(NAME)
    try:
        for run in ("first", "again, while the service runs"):
            done = install_cmd(release, dest)
            assert done.returncode == 0, (run, done.stdout, done.stderr)
            assert prefix.query(NAME)["state"] == RUNNING, run
            assert (dest / "velto-etl-service.exe").read_bytes() == (release / "velto-etl-service.exe").read_bytes()

        # The release copied into the install folder and run there.
        shutil.copy2(release / "install.cmd", dest)
        done = install_cmd(dest, dest)
        assert done.returncode == 0, (done.stdout, done.stderr)
        assert prefix.query(NAME)["state"] == RUNNING
        for name in ("velto-etl-service.exe", "velto-etl.exe", "config.yaml"):
            assert (dest / name).stat().st_size > 0, name
    finally:
        prefix.remove_service(NAME)

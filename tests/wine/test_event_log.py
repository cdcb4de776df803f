"""Events of the real executable under wine64. Wine keeps no event log: its
ReportEventW only traces the texts of an event on the debug channel
"eventlog" (errors as err:, warnings as warn:), which is what is read here."""

import datetime
import json

from winehost import install_agent


def test_failed_crash_loop_rollback_writes_an_error_event(prefix, tmp_path):
    # A crash loop after an update whose backup is not one the update made:
    # the rollback refuses it, and the start goes on (to the missing
    # configuration's fatal end).
    data = prefix.unix_path("C:\\ProgramData\\velto-etl")
    data.mkdir(parents=True, exist_ok=True)
    history = data / "crash-history.json"
    kept = history.read_bytes() if history.exists() else None
    now = datetime.datetime.now(datetime.timezone.utc)
    stamp = lambda seconds_ago: (now - datetime.timedelta(seconds=seconds_ago)).strftime("%Y-%m-%dT%H:%M:%SZ")
    history.write_text(json.dumps({"start_times": [stamp(40), stamp(20)], "last_update_time": stamp(60),
                                   "backup_path": "C:\\elsewhere\\velto-etl-service-20260101-000000.exe"}))
    exe = install_agent(tmp_path / "agent", {})
    (exe.parent / "config.yaml").unlink()
    try:
        run = prefix.start(exe, cwd=exe.parent, extra_env={"WINEDEBUG": "err+eventlog,warn+eventlog"})
        assert run.wait_exit() == 1
    finally:
        if kept is None:
            history.unlink(missing_ok=True)
        else:
            history.write_bytes(kept)
    lines = run.messages()
    failed = [l for l in lines if l.startswith("WARNING: Crash loop rollback failed: refusing to restore")]
    assert failed, lines
    events = [l for l in lines if ":eventlog:" in l]
    # The error event holds the reason; nothing else was reported as an event.
    assert len(events) == 1, events
    assert ":err:eventlog:" in events[0] and "refusing to restore" in events[0], events

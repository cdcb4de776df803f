"""./run demo: the agent's main job end to end on this machine.

Starts a private MariaDB with a small business dataset, mosquitto (TLS
websockets) and the dev cloud, writes a config, runs the manager's check
(velto-etl check) against them, starts the agent, sends it an extraction job
over MQTT, shows the job's status reports and the first JSON lines the cloud
received, then stops what it started."""

import json
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "e2e"))

import harness  # noqa: E402

SEED = """
DROP TABLE IF EXISTS invoices;
CREATE TABLE invoices (
  id INT PRIMARY KEY,
  number VARCHAR(20) NOT NULL,
  customer VARCHAR(80) NOT NULL,
  issued DATE NOT NULL,
  total DECIMAL(12,2) NOT NULL,
  paid TINYINT(1) NOT NULL,
  note TEXT NULL
);
INSERT INTO invoices VALUES
  (1, 'INV-2026-0001', 'Nováková & syn s.r.o.', '2026-11-02', 12450.00, 1, NULL),
  (2, 'INV-2026-0002', 'Blue <Harbor> Trading', '2026-11-05', 980.50, 0, 'second reminder\\nsent by post'),
  (3, 'INV-2026-0003', 'Müller GmbH', '2026-11-19', 3100.75, 1, 'paid "early"'),
  (4, 'INV-2026-0004', 'Tanaka Shōji', '2026-12-01', 45999.99, 0, NULL),
  (5, 'INV-2026-0005', 'O''Brien Ltd', '2026-12-08', 15.00, 1, 'café order');
"""

QUERY = "SELECT id, number, customer, issued, total, paid, note FROM invoices ORDER BY id"


def say(text=""):
    print(text, flush=True)


def main():
    say("==> starting MariaDB (sample invoices), mosquitto (TLS websockets) and the dev cloud")
    world = harness.World(with_db=True)
    agent = None
    try:
        world.db.sql(SEED)
        say("==> velto-etl check: the configuration and each connection the agent makes")
        check = world.run_manager("check")
        for line in check.stdout.splitlines():
            say("    " + line)
        if check.returncode != 0:
            say("==> demo failed: velto-etl check found a problem")
            return 1
        say("==> starting the agent (velto-etl-service) with its config.yaml")
        agent = world.start_agent()
        agent.wait_line("Service is running...", timeout=60)
        for line in agent.messages():
            say("    agent: " + line)

        job_id = "demo-" + time.strftime("%H%M%S")
        command = {"type": "EXTRACT", "payload": {"subType": "SQL", "query": QUERY}}
        job = {"id": job_id, "command": json.dumps(command), "status": "PENDING"}
        say(f"==> the cloud publishes job {job_id} on {harness.NEW_JOB_TOPIC}")
        world.broker.publish(harness.NEW_JOB_TOPIC, json.dumps(job))

        def final():
            r = world.cloud.reports_for(job_id)
            return r if r and r[-1].get("status") in ("COMPLETED", "FAILED") else None

        reports = harness.wait_for(final, timeout=60, what="the job's final report")
        say("==> status reports the cloud received (PUT /jobs/" + job_id + "):")
        for r in reports:
            say("    " + json.dumps(r, ensure_ascii=False))

        objects = sorted(Path(world.cloud.dir, "storage", "objects").glob("*.jsonl"),
                         key=lambda p: p.stat().st_mtime)
        if objects:
            lines = objects[-1].read_text(encoding="utf-8").splitlines()
            say(f"==> the uploaded result ({len(lines)} JSON lines), first lines:")
            for line in lines[:5]:
                say("    " + line)
        ok = reports[-1].get("status") == "COMPLETED"

        say("==> stopping the agent (Ctrl+C)")
        agent.interrupt()
        agent.wait_exit()
        for line in agent.messages()[-6:]:
            say("    agent: " + line)
        say("==> demo " + ("succeeded" if ok else "failed: " + reports[-1].get("statusReason", "")))
        return 0 if ok else 1
    finally:
        if agent:
            agent.stop()
        world.close()


if __name__ == "__main__":
    sys.exit(main())

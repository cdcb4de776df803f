from pathlib import Path

import pytest

import harness


class SecretsAudit:
    """Everything the agents of the whole run said or left behind (their
    output, the files they wrote, the reports the cloud received, failure
    reasons included), and the presigned signatures the cloud issued: none of
    the secrets may appear in any of it."""

    # Written by the tests, not by the agent: they hold the secrets by design.
    INPUTS = ("config.yaml", "ca-bundle.crt")

    def __init__(self):
        self.texts = []  # (where, text)
        self.signatures = set()

    def agent(self, a):
        self.texts.append((f"output of the agent in {a.dir}", a.all_output()))
        for f in sorted(Path(a.dir).rglob("*")):
            if f.is_file() and f.name not in self.INPUTS:
                self.file(f)

    def file(self, path):
        self.texts.append((str(path), Path(path).read_text(errors="replace")))

    def cloud(self, cloud):
        for r in cloud.reports():
            self.texts.append((f"report for job {r['jobId']}", str(r["report"])))
        for u in cloud.uploads():
            self.signatures.update(u["signatures"])

    def leaks(self):
        secrets = [("the token", harness.TOKEN), ("the database password", harness.DB_PASSWORD)]
        secrets += [("a presigned signature", s) for s in sorted(self.signatures)]
        return [f"{name} in {where}" for where, text in self.texts for name, s in secrets if s in text]


@pytest.fixture(scope="session")
def secrets_audit():
    audit = SecretsAudit()
    yield audit
    leaks = audit.leaks()
    assert not leaks, (f"{len(leaks)} leaks in {len(audit.texts)} texts checked for "
                       f"{len(audit.signatures)} signatures: " + "; ".join(leaks[:20]))


@pytest.fixture(scope="session")
def world(secrets_audit):
    w = harness.World(with_db=True)
    yield w
    w.close()


@pytest.fixture
def cloud(world):
    world.cloud.reset()
    return world.cloud


@pytest.fixture
def agents(world, secrets_audit):
    """Starts agents for one test and makes sure none outlives it; what they
    said and what the cloud heard from them goes to the audit."""
    started = []

    def start(**kw):
        a = world.start_agent(**kw)
        started.append(a)
        return a

    yield start
    for a in started:
        a.stop()
        secrets_audit.agent(a)
    if started:
        secrets_audit.cloud(world.cloud)


@pytest.fixture
def notify(tmp_path):
    """systemd's notification socket for a service run."""
    n = harness.NotifySocket(str(tmp_path / "notify.sock"))
    yield n
    n.close()

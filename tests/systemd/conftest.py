"""Fixtures of the systemd tests: the cached tree, the test services of the
end-to-end tests, a container booted per test and the agent installed in it
(container.py)."""

import itertools
import os
import subprocess
import tempfile
from pathlib import Path

import pytest

from container import Container, Service, harness

# Names of the containers of this run.
_names = itertools.count(1)


@pytest.fixture(scope="session")
def tree():
    tree = os.environ.get("VELTO_SYSTEMD_TREE")
    if not tree:
        tree = subprocess.run([str(harness.ROOT / "tools" / "systemd-tree.sh")], check=True,
                              capture_output=True, text=True).stdout.strip()
    assert (Path(tree) / ".done").exists(), tree
    return tree


@pytest.fixture(scope="session")
def world():
    w = harness.World(with_db=True)
    yield w
    w.close()


@pytest.fixture
def cloud(world):
    world.cloud.reset()
    return world.cloud


@pytest.fixture
def box(tree, world):
    workdir = Path(tempfile.mkdtemp(prefix="systemd-", dir=world.workdir))
    c = Container(tree, workdir, f"velto-sd-{os.getpid()}-{next(_names)}")
    try:
        yield c
    finally:
        c.close()


@pytest.fixture
def service(box, world, cloud):
    """The agent installed and running; at the end, none of the secrets in
    anything it wrote."""
    s = Service(box, world)
    s.wait_line("Service is running...")
    yield s
    texts = s.texts()
    secrets = [("the token", harness.TOKEN), ("the database password", harness.DB_PASSWORD)]
    leaks = [f"{what} in {where}" for where, text in texts for what, secret in secrets if secret in text]
    assert not leaks, leaks

import pytest

import harness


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
def agents(world):
    """Starts agents for one test and makes sure none outlives it."""
    started = []

    def start(**kw):
        a = world.start_agent(**kw)
        started.append(a)
        return a

    yield start
    for a in started:
        a.stop()


@pytest.fixture
def notify(tmp_path):
    """systemd's notification socket for a service run."""
    n = harness.NotifySocket(str(tmp_path / "notify.sock"))
    yield n
    n.close()

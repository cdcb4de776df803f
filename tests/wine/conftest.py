import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))

import harness  # noqa: E402
import winehost  # noqa: E402


@pytest.fixture(scope="session")
def world():
    w = harness.World(with_db=True)
    yield w
    w.close()


@pytest.fixture(scope="session")
def prefix():
    p = winehost.WinePrefix()
    yield p
    p.close()


@pytest.fixture
def cloud(world):
    world.cloud.reset()
    return world.cloud

import json
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))

import harness  # noqa: E402
import winehost  # noqa: E402
from harness import TOKEN  # noqa: E402
from squid import Squid  # noqa: E402

SERVICE = "VeltoETL-wine-e2e"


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


def agent_config(world, **over):
    """The installed agent's configuration: its service is SERVICE."""
    cfg = {"token": TOKEN, "driver": "mysql", "connection_url": world.db.dsn(), "log_to_file": True,
           "service_name": "wine-e2e"}
    cfg.update(over)
    return cfg


def extract_job(job_id, query):
    cmd = {"type": "EXTRACT", "payload": {"subType": "SQL", "query": query}}
    return {"id": job_id, "command": json.dumps(cmd), "status": "PENDING"}


@pytest.fixture
def service(prefix):
    """Creates SERVICE for an installed executable; removed again after the
    test."""
    created = []

    def create(exe):
        answer = prefix.call("create", SERVICE, f'"{winehost.windows_path(exe)}"')
        assert answer["ok"], answer
        created.append(SERVICE)
        return SERVICE

    prefix.remove_service(SERVICE)
    yield create
    for name in created:
        prefix.remove_service(name)


@pytest.fixture
def test_roots(prefix, world):
    """The test CAs of the dev cloud and the broker in the machine's ROOT
    store, as a customer's corporate root would be."""
    cas = [world.cloud.ca, world.broker.ca]
    for ca in cas:
        answer = prefix.call("root-add", winehost.windows_path(ca))
        assert answer["ok"], answer
    yield
    for ca in cas:
        prefix.call("root-remove", winehost.windows_path(ca))


@pytest.fixture(scope="session")
def squid():
    s = Squid()
    yield s
    s.stop()


@pytest.fixture
def machine_proxy(prefix):
    """Sets the machine's WinHTTP default proxy (proxy, bypass list) for one
    test; none again afterwards."""
    def set_proxy(proxy, bypass=""):
        answer = prefix.call("winhttp-proxy", proxy, bypass)
        assert answer["ok"], answer

    yield set_proxy
    prefix.call("winhttp-proxy", "none")

"""The agent's connections under wine64 as a customer's network shapes them:
the machine's WinHTTP proxy for a service without proxy variables, no_proxy
for the broker, and server chains that only Windows can complete."""

import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import agent_config
from harness import CLOUD_PORT, MQTT_WSS_PORT, DevCloud, wait_for
from winehost import BUILD, STOPPED, WINE, install_agent, wait_log_line, wine_env, windows_path

API = f"localhost:{CLOUD_PORT}"
BROKER = f"localhost:{MQTT_WSS_PORT}"
MACHINE_PROXY = "WinHTTP default proxy (netsh winhttp)"
CONNECTED = "MQTT client connected successfully (arch: amd64)"


def closed_tunnels(squid, before, timeout=90):
    """The targets of the tunnels squid logged since `before` of them, once
    it holds none open (it logs a tunnel when it closes): call it when the
    programs that used it have ended. Once, on a fresh prefix, they were
    still open 20 s after the agent was killed."""
    def idle():
        out = subprocess.run(["ss", "-Htn", "state", "established", f"( sport = :{squid.port} )"],
                             capture_output=True, text=True, check=True).stdout
        return out.strip() == ""
    wait_for(idle, timeout=timeout, interval=0.2, what="squid's tunnels to close")
    return set(squid.tunnels()[before:])


def test_service_reaches_the_api_and_the_broker_through_the_machine_proxy(prefix, world, cloud, service, test_roots,
                                                                          squid, machine_proxy, tmp_path):
    # LocalSystem has no proxy variables; the administrator set the machine's.
    machine_proxy(squid.address)
    exe = install_agent(tmp_path / "VeltoETL", agent_config(world))
    name = service(exe)
    before = len(squid.tunnels())
    answer = prefix.call("start", name)
    assert answer["ok"], answer
    wait_log_line(exe.parent / "service.log", CONNECTED)
    assert prefix.call("stop", name)["ok"]
    assert prefix.wait_state(name, STOPPED)["state"] == STOPPED
    assert closed_tunnels(squid, before) == {API, BROKER}


def manager_check(folder):
    done = subprocess.run([WINE, str(folder / "velto-etl.exe"), "check"], cwd=folder, env=wine_env(),
                          capture_output=True, text=True, timeout=180)
    line = next((l for l in done.stdout.splitlines() if l[6:].startswith("proxy and CA ")), None)
    return done, line


# bypass list, what check says of the API and the broker, tunnelled
CHECK_CASES = [
    ("", f"API through http://127.0.0.1:13128 ({MACHINE_PROXY}); broker through http://127.0.0.1:13128 "
         f"({MACHINE_PROXY})", True),
    ("<local>", f"API direct ({MACHINE_PROXY} exempts the host); broker direct ({MACHINE_PROXY} exempts the host)",
     False),
    ("*.example;LOCALHOST", f"API direct ({MACHINE_PROXY} exempts the host); broker direct ({MACHINE_PROXY} exempts "
                            "the host)", False),
]


@pytest.mark.parametrize("bypass, shown, tunnelled", CHECK_CASES)
def test_check_names_the_machine_proxy_and_goes_its_way(prefix, world, cloud, test_roots, squid, machine_proxy,
                                                        tmp_path, bypass, shown, tunnelled):
    machine_proxy(squid.address, bypass)
    folder = tmp_path / "Velto ETL"
    install_agent(folder, agent_config(world))
    shutil.copy2(BUILD / "velto-etl.exe", folder / "velto-etl.exe")
    before = len(squid.tunnels())
    done, line = manager_check(folder)
    assert done.returncode == 0, done.stdout + done.stderr
    assert line is not None and line.startswith("PASS") and shown in line, done.stdout
    assert closed_tunnels(squid, before) == ({API, BROKER} if tunnelled else set())


# the console's proxy variables; tunnels squid must see
VARIABLE_CASES = [
    ({"https_proxy": "http://127.0.0.1:13128"}, {API, BROKER}),
    # Paho would read https_proxy by itself, past no_proxy.
    ({"https_proxy": "http://127.0.0.1:13128", "no_proxy": "localhost"}, set()),
    ({"HTTPS_PROXY": "http://127.0.0.1:13128", "NO_PROXY": "example.org,localhost"}, set()),
]


@pytest.mark.parametrize("variables, tunnels", VARIABLE_CASES)
def test_the_broker_follows_the_proxy_variables_and_no_proxy(prefix, world, cloud, test_roots, squid, tmp_path,
                                                              variables, tunnels):
    exe = install_agent(tmp_path / "agent", agent_config(world, log_to_file=False))
    before = len(squid.tunnels())
    run = prefix.start(exe, cwd=exe.parent, extra_env=variables)
    try:
        run.wait_line(CONNECTED)
    finally:
        run.stop()
    assert closed_tunnels(squid, before) == tunnels


@pytest.fixture(scope="module")
def chain_certs(world):
    """A dev cloud certificate for localhost issued by an intermediate CA of
    a test root, as a public CA issues them: the folder the dev cloud takes
    (it sends server.crt, the certificate alone; ca.crt holds both CAs for
    the tests' own client), with root.crt and intermediate.crt beside."""
    dest = world.workdir / "chain-certs"
    dest.mkdir()

    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=dest, check=True, capture_output=True)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "root.crt", "-days", "30",
            "-subj", "/CN=velto wine chain root", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    Path(dest, "ca.ext").write_text("basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n")
    openssl("req", "-new", *ec, "-keyout", "intermediate.key", "-out", "intermediate.csr",
            "-subj", "/CN=velto wine chain intermediate")
    openssl("x509", "-req", "-in", "intermediate.csr", "-CA", "root.crt", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "intermediate.crt", "-days", "30", "-extfile", "ca.ext")
    Path(dest, "server.ext").write_text("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                        "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n")
    openssl("req", "-new", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "intermediate.crt", "-CAkey", "intermediate.key",
            "-CAcreateserial", "-out", "server.crt", "-days", "30", "-extfile", "server.ext")
    Path(dest, "ca.crt").write_text(Path(dest, "root.crt").read_text() + Path(dest, "intermediate.crt").read_text())
    return dest


# the local machine's stores that hold the intermediate; how the API's
# registration ends (None: it passes and the agent runs)
CHAIN_CASES = [
    (["CA"], None),
    ([], "SSL certificate problem: unable to get local issuer certificate"),
    (["CA", "Disallowed"], "SSL certificate problem: certificate rejected"),
]


@pytest.mark.parametrize("stores, failure", CHAIN_CASES)
def test_windows_completes_a_chain_openssl_cannot(prefix, world, test_roots, chain_certs, tmp_path, stores, failure):
    # OpenSSL gets the root from the ROOT store but never the intermediate,
    # which the server does not send: only Windows' own chain building finds
    # it, as it would fetch a root or an intermediate on a fresh server.
    added = [("ROOT", chain_certs / "root.crt")] + [(s, chain_certs / "intermediate.crt") for s in stores]
    for store, pem in added:
        answer = prefix.call("cert-add", store, windows_path(pem))
        assert answer["ok"], answer
    world.cloud.stop()
    try:
        cloud = DevCloud(world.workdir, name="chain-" + "-".join(stores or ["none"]), port=CLOUD_PORT,
                         cert_dir=chain_certs)
        run = None
        try:
            exe = install_agent(tmp_path / "agent", agent_config(world, log_to_file=False))
            run = prefix.start(exe, cwd=exe.parent)
            if failure is None:
                run.wait_line(CONNECTED)
                assert cloud.requests(path="/info", method="GET")
            else:
                assert run.wait_exit() == 1
                last = run.messages()[-1]
                assert last.startswith('Service failed: Get "https://localhost:18443/info?version='), last
                assert last.endswith(f'": {failure}'), last
                assert cloud.requests() == []
                # The manager's check says Windows was asked too.
                shutil.copy2(BUILD / "velto-etl.exe", exe.parent / "velto-etl.exe")
                done, _ = manager_check(exe.parent)
                assert done.returncode == 1, done.stdout
                api = next(l for l in done.stdout.splitlines() if l[6:].startswith("cloud API "))
                assert api.startswith("FAIL") and failure in api, done.stdout
                assert "fix: the server's certificate is not trusted here, nor by Windows" in done.stdout, done.stdout
        finally:
            if run:
                run.stop()
            cloud.stop()
    finally:
        for store, pem in reversed(added):
            prefix.call("cert-remove", store, windows_path(pem))
        world.cloud.start()

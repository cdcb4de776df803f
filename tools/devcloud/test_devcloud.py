"""Checks of the dev cloud itself: /usr/bin/python3 -m pytest tools/devcloud"""

import hashlib
import http.client
import json
import os
import ssl
import subprocess
import sys
import time
import urllib.parse

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
TOKEN = "dev-token"


class Cloud:
    def __init__(self, info):
        self.info = info
        self.ctx = ssl.create_default_context(cafile=info["ca"])

    def conn(self, scheme="https", port=None):
        if scheme == "https":
            return http.client.HTTPSConnection("localhost", port or self.info["https_port"], context=self.ctx,
                                               timeout=10)
        return http.client.HTTPConnection("127.0.0.1", port or self.info["http_port"], timeout=10)

    def request(self, method, path, body=None, headers=None, scheme="https", token=TOKEN):
        hdrs = dict(headers or {})
        if token is not None:
            hdrs.setdefault("Authorization", token)
        c = self.conn(scheme)
        c.request(method, path, body=body, headers=hdrs)
        r = c.getresponse()
        data = r.read()
        c.close()
        return r, data

    def api(self, method, path, value=None, **kw):
        body = None if value is None else json.dumps(value).encode()
        r, data = self.request(method, path, body, **kw)
        return r.status, (json.loads(data) if data else None)

    def control(self, method, path, value=None):
        r, data = self.request(method, "/_dev/" + path, None if value is None else json.dumps(value).encode(),
                               scheme="http", token=None)
        assert r.status == 200, data
        return json.loads(data)

    def put_url(self, url, data, headers=None):
        u = urllib.parse.urlsplit(url)
        c = self.conn(u.scheme, u.port)
        c.request("PUT", u.path + "?" + u.query, body=data, headers=headers or {})
        r = c.getresponse()
        r.read()
        c.close()
        return r


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    state = tmp_path_factory.mktemp("devcloud")
    ready = state / "ready.json"
    proc = subprocess.Popen([sys.executable, HERE, "--state-dir", str(state), "--ready-file", str(ready),
                             "--watch-stdin"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    deadline = time.time() + 30
    while not ready.exists():
        assert proc.poll() is None, "devcloud exited"
        assert time.time() < deadline, "devcloud not ready"
        time.sleep(0.05)
    yield Cloud(json.loads(ready.read_text()))
    proc.stdin.close()
    proc.wait(10)


@pytest.fixture
def cloud(server):
    server.control("POST", "reset")
    return server


def upload_parts(cloud, job, parts):
    seg = urllib.parse.quote(job, safe="")
    status, init = cloud.api("POST", f"/jobs/{seg}/multipart/init")
    assert status == 200
    uid = init["uploadId"]
    listed = []
    for n, data in enumerate(parts, 1):
        status, got = cloud.api("GET", f"/jobs/{seg}/multipart/{uid}/part/{n}")
        assert status == 200
        r = cloud.put_url(got["url"], data)
        assert r.status == 200
        assert r.getheader("ETag") == '"%s"' % hashlib.md5(data).hexdigest()
        listed.append({"ETag": r.getheader("ETag"), "PartNumber": n})
    return uid, listed


def test_multipart_round_trip(cloud):
    cloud.control("POST", "config", {"min_part_size": 1024})
    parts = [os.urandom(2048), os.urandom(2048), b"tail\n"]
    uid, listed = upload_parts(cloud, "job 1", parts)
    status, done = cloud.api("POST", "/jobs/job%201/multipart/complete", {"uploadId": uid, "parts": listed})
    assert status == 200 and done["ok"] is True
    want = hashlib.md5(b"".join(hashlib.md5(p).digest() for p in parts)).hexdigest()
    assert done["etag"] == f'"{want}-3"'
    (up,) = cloud.control("GET", "uploads")
    assert up["state"] == "completed" and up["jobId"] == "job 1" and up["size"] == 4101
    with open(up["object"], "rb") as f:
        assert f.read() == b"".join(parts)
    assert os.listdir(os.path.join(cloud.info["state_dir"], "storage", "parts")) == []
    # storage PUTs are recorded without their bytes
    puts = cloud.control("GET", "requests?method=PUT")
    assert [p["body_size"] for p in puts] == [2048, 2048, 5] and "body_b64" not in puts[0]
    # the upload lists the signatures it issued
    assert up["signatures"] == [urllib.parse.parse_qs(urllib.parse.urlsplit(p["path"]).query)["signature"][0]
                                for p in puts]


def test_empty_single_part(cloud):
    uid, listed = upload_parts(cloud, "j", [b""])
    status, done = cloud.api("POST", "/jobs/j/multipart/complete", {"uploadId": uid, "parts": listed})
    assert status == 200 and done["ok"]
    (up,) = cloud.control("GET", "uploads")
    assert up["size"] == 0 and os.path.getsize(up["object"]) == 0


@pytest.mark.parametrize("case", ["wrong etag", "out of order", "small part", "other job", "no parts"])
def test_completion_is_checked(cloud, case):
    cloud.control("POST", "config", {"min_part_size": 3000})
    uid, listed = upload_parts(cloud, "j", [os.urandom(4000), os.urandom(10), os.urandom(10)])
    job, want = "j", 400
    if case == "wrong etag":
        listed[0]["ETag"] = '"00"'
    elif case == "out of order":
        listed = [listed[1], listed[0]]
    elif case == "small part":
        pass  # part 2 of 10 bytes is not the last
    elif case == "other job":
        job, want = "k", 404
    else:
        listed = []
    status, _ = cloud.api("POST", f"/jobs/{job}/multipart/complete", {"uploadId": uid, "parts": listed})
    assert status == want
    assert cloud.control("GET", "uploads")[0]["state"] == "open"


def test_presigned_storage_refusals(cloud):
    _, init = cloud.api("POST", "/jobs/j/multipart/init")
    uid = init["uploadId"]
    _, got = cloud.api("GET", f"/jobs/j/multipart/{uid}/part/1")
    url = got["url"]
    assert cloud.put_url(url.replace("signature=", "signature=0"), b"x").status == 403
    assert cloud.put_url(url.replace(f"/{uid}/1?", f"/{uid}/2?"), b"x").status == 403
    assert cloud.put_url(url, b"x", {"Authorization": TOKEN}).status == 400
    assert cloud.put_url(url, b"x").status == 200
    status, res = cloud.api("POST", "/jobs/j/multipart/abort", {"uploadId": uid})
    assert (status, res) == (200, {"ok": True})
    assert cloud.put_url(url, b"x").status == 404
    assert cloud.control("GET", "uploads")[0]["state"] == "aborted"
    status, _ = cloud.api("GET", f"/jobs/j/multipart/{uid}/part/2")
    assert status == 404
    status, _ = cloud.api("GET", f"/jobs/j/multipart/{uid}/part/10001")
    assert status == 400


def test_storage_faults_per_part(cloud):
    cloud.control("POST", "faults", {"method": "PUT", "path": "/storage/*/2", "status": 500, "times": 1})
    _, init = cloud.api("POST", "/jobs/j/multipart/init")
    uid = init["uploadId"]
    urls = [cloud.api("GET", f"/jobs/j/multipart/{uid}/part/{n}")[1]["url"] for n in (1, 2)]
    assert cloud.put_url(urls[0], b"a").status == 200
    assert cloud.put_url(urls[1], b"b").status == 500
    assert cloud.put_url(urls[1], b"b").status == 200
    assert [q.get("fault") for q in cloud.control("GET", "requests?method=PUT")] == [None, 1, None]


def test_api_needs_the_token(cloud):
    assert cloud.api("GET", "/jobs", token=None)[0] == 401
    assert cloud.api("GET", "/jobs", token="Bearer " + TOKEN)[0] == 401
    assert cloud.api("GET", "/jobs") == (200, [])


def test_registration_answer_per_token(cloud):
    cloud.control("POST", "config", {"tokens": ["a", "b"], "info": {"b": {"status": 200, "json": None}}})
    status, gw = cloud.api("GET", "/info?version=1.2.3", token="a")
    assert status == 200 and gw["mqtt"]["newJobTopic"]
    assert cloud.api("GET", "/info?version=1.2.3", token="b") == (200, None)
    assert cloud.api("GET", "/info", token="a")[0] == 400


def test_reports_update_the_job_list(cloud):
    cloud.control("POST", "config", {"jobs": [{"id": "a/1", "status": "PENDING"}]})
    assert cloud.api("PUT", "/jobs/a%2F1", {"status": "RUNNING", "startedAt": "x"})[0] == 200
    assert cloud.api("PUT", "/jobs/a%2F1", {"heartbeat": "y"})[0] == 200
    assert cloud.api("GET", "/jobs")[1] == [{"id": "a/1", "status": "RUNNING"}]
    assert [r["jobId"] for r in cloud.control("GET", "reports")] == ["a/1", "a/1"]
    r, _ = cloud.request("PUT", "/jobs/x", b"[1]")
    assert r.status == 400


def test_requests_keep_exact_bytes_and_headers(cloud):
    body = b'{"a":"\xff\x00<"}'
    cloud.request("PUT", "/jobs/j?x=1", body, {"X-One": "1", "Content-Type": "application/json"})
    (req,) = cloud.control("GET", "requests")
    assert req["path"] == "/jobs/j?x=1" and req["method"] == "PUT" and req["body"] is None
    names = [h[0] for h in req["headers"]]
    assert names.index("X-One") < names.index("Content-Type")
    r, raw = cloud.request("GET", f"/_dev/requests/{req['seq']}/body", scheme="http", token=None)
    assert raw == body
    cloud.control("POST", "reset")
    assert cloud.control("GET", "requests") == []


def test_faults(cloud):
    cloud.control("POST", "faults", [
        {"method": "GET", "path": "/jobs", "status": 503, "times": 2, "json": {"e": 1}},
        {"path": "/jobs/*", "status": 204, "reason": ""},
    ])
    assert cloud.api("GET", "/jobs") == (503, {"e": 1})
    assert cloud.api("GET", "/jobs") == (503, {"e": 1})
    assert cloud.api("GET", "/jobs") == (200, [])
    r, _ = cloud.request("PUT", "/jobs/abc", b"{}")
    assert (r.status, r.reason) == (204, "")
    assert [f["hits"] for f in cloud.control("GET", "faults")] == [2, 1]
    assert [q.get("fault") for q in cloud.control("GET", "requests")] == [1, 1, None, 2]

    cloud.control("DELETE", "faults")
    cloud.control("POST", "faults", {"path": "/jobs", "delay": 0.5, "times": 1})
    start = time.time()
    assert cloud.api("GET", "/jobs") == (200, [])
    assert time.time() - start >= 0.5

    cloud.control("POST", "faults", {"path": "/jobs", "close": True, "times": 1})
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        cloud.api("GET", "/jobs")


def test_update_server(cloud, tmp_path):
    (tmp_path / "version.json").write_text('{"version": "9.9.9"}')
    (tmp_path / "agent.bin").write_bytes(b"\x00binary")
    (tmp_path.parent / "secret").write_text("no")
    r, data = cloud.request("GET", "/version.json", token=None)
    assert r.status == 404
    cloud.control("POST", "config", {"updates_dir": str(tmp_path)})
    r, data = cloud.request("GET", "/version.json", token=None)
    assert (r.status, data) == (200, b'{"version": "9.9.9"}')
    r, data = cloud.request("GET", "/files/agent.bin", token=None)
    assert (r.status, data) == (200, b"\x00binary")
    r, _ = cloud.request("GET", "/version.json.sig", token=None)
    assert r.status == 404
    (tmp_path / "version.json.sig").write_bytes(b"\xff" * 64)
    r, data = cloud.request("GET", "/version.json.sig", token=None)
    assert (r.status, data) == (200, b"\xff" * 64)
    for path in ("/files/../secret", "/files/%2E%2E/secret", "/files/missing"):
        r, _ = cloud.request("GET", path, token=None)
        assert r.status == 404, path

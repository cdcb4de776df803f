"""A local stand-in for the cloud side of velto-etl.

One process serves, over HTTPS (with a test CA it makes itself) and plain
HTTP on 127.0.0.1:

  * the gateway API: GET /info, GET /jobs, PUT /jobs/<id> and the multipart
    endpoints under /jobs/<id>/multipart/...
  * presigned storage: PUT /storage/<uploadId>/<part>?expires=..&signature=..
  * the update server: GET /version.json, GET /version.json.sig and GET /files/<name>
  * a control API under /_dev/ (see README.md)

Standard library only; run it with Debian's /usr/bin/python3.
"""

import argparse
import base64
import copy
import email.utils
import fnmatch
import hashlib
import hmac
import http.server
import json
import os
import re
import secrets
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

DEFAULT_TOKEN = "dev-token"
MAX_PART_NUMBER = 10000
COPY_CHUNK = 1 << 20
# The update server's manifest and its detached signature, from updates_dir.
UPDATE_MANIFEST_FILES = ("/version.json", "/version.json.sig")

DEFAULT_CONFIG = {
    "tokens": [DEFAULT_TOKEN],
    # The registration answer for every token without an entry in "info".
    "gateway": {
        "workspaceId": "ws-dev",
        "id": "gw-dev",
        "name": "Dev gateway",
        "mqtt": {
            "endpoint": "localhost",
            "authorizerName": "dev-authorizer",
            "newJobTopic": "velto/gw-dev/jobs/new",
            "checkJobsTopic": "velto/gw-dev/jobs/check",
        },
    },
    # token -> answer description ({"status", "json"} or {"status", "body", "content_type"})
    "info": {},
    # the answer of GET /jobs; PUT /jobs/<id> with a "status" updates the entry
    "jobs": [],
    # S3 refuses parts below 5 MiB except the last one
    "min_part_size": 5 * 1024 * 1024,
    "presign_ttl": 3600,
    # scheme://host:port for presigned URLs; empty: the origin the API call came in on
    "storage_origin": "",
    "updates_dir": "",
    "max_recorded_requests": 100000,
}

REASONS = {code: phrase for code, (phrase, _) in http.server.BaseHTTPRequestHandler.responses.items()}


# ---------------------------------------------------------------------------
# Test CA


def make_certs(directory):
    """Creates ca.crt/ca.key and server.crt/server.key (SAN localhost and
    127.0.0.1) in directory unless they are already there. Returns the paths."""
    os.makedirs(directory, exist_ok=True)
    paths = {name: os.path.join(directory, name) for name in ("ca.crt", "ca.key", "server.crt", "server.key")}
    if all(os.path.exists(p) for p in paths.values()):
        return paths

    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", paths["ca.key"], "-out", paths["ca.crt"], "-days", "3650",
        # a name of its own: OpenSSL looks issuers up by name
        "-subj", f"/CN=velto devcloud test CA {secrets.token_hex(4)}",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    csr = os.path.join(directory, "server.csr")
    ext = os.path.join(directory, "server.ext")
    run("req", "-new", *ec, "-keyout", paths["server.key"], "-out", csr, "-subj", "/CN=localhost")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run("x509", "-req", "-in", csr, "-CA", paths["ca.crt"], "-CAkey", paths["ca.key"], "-CAcreateserial",
        "-out", paths["server.crt"], "-days", "825", "-extfile", ext)
    for p in (csr, ext):
        os.remove(p)
    return paths


# ---------------------------------------------------------------------------
# Shared state


class Fault:
    def __init__(self, fid, desc):
        self.id = fid
        self.method = (desc.get("method") or "*").upper()
        self.path = desc.get("path") or "*"
        self.status = desc.get("status")
        self.reason = desc.get("reason")
        self.headers = desc.get("headers") or {}
        if "json" in desc:
            self.body = json.dumps(desc["json"]).encode()
            self.headers.setdefault("Content-Type", "application/json")
        else:
            self.body = desc.get("body", "").encode("utf-8", "surrogateescape")
        self.delay = float(desc.get("delay", 0))
        self.chunk_size = int(desc.get("chunk_size", 0))
        self.chunk_delay = float(desc.get("chunk_delay", 0))
        self.close = bool(desc.get("close", False))
        self.times = desc.get("times")  # None: every matching request
        self.hits = 0

    def matches(self, method, path):
        return (self.method in ("*", method)) and fnmatch.fnmatchcase(path, self.path)

    def describe(self):
        return {
            "id": self.id, "method": self.method, "path": self.path, "status": self.status,
            "reason": self.reason, "delay": self.delay, "close": self.close, "times": self.times,
            "hits": self.hits, "chunk_size": self.chunk_size, "chunk_delay": self.chunk_delay,
        }


class State:
    def __init__(self, state_dir, config):
        self.lock = threading.Lock()
        self.state_dir = state_dir
        self.storage_dir = os.path.join(state_dir, "storage")
        self.initial_config = copy.deepcopy(config)
        self.secret = secrets.token_bytes(32)
        self._clear()

    def _clear(self):
        self.config = copy.deepcopy(self.initial_config)
        self.requests = []
        self.bodies = {}
        self.seq = 0
        self.faults = []
        self.next_fault = 1
        self.reports = []
        self.uploads = {}
        shutil.rmtree(self.storage_dir, ignore_errors=True)
        os.makedirs(os.path.join(self.storage_dir, "parts"), exist_ok=True)
        os.makedirs(os.path.join(self.storage_dir, "objects"), exist_ok=True)

    def reset(self):
        with self.lock:
            self._clear()

    def take_fault(self, method, path):
        with self.lock:
            for f in self.faults:
                if f.times is not None and f.hits >= f.times:
                    continue
                if f.matches(method, path):
                    f.hits += 1
                    return f
        return None

    def record(self, entry, body):
        with self.lock:
            self.seq += 1
            entry["seq"] = self.seq
            if body is not None:
                self.bodies[self.seq] = body
            self.requests.append(entry)
            limit = self.config.get("max_recorded_requests") or 0
            while limit and len(self.requests) > limit:
                old = self.requests.pop(0)
                self.bodies.pop(old["seq"], None)
            return self.seq

    def sign(self, upload_id, part, expires):
        msg = f"{upload_id}/{part}/{expires}".encode()
        return hmac.new(self.secret, msg, hashlib.sha256).hexdigest()


def _json_bytes(value):
    return json.dumps(value).encode()


# ---------------------------------------------------------------------------
# Request handling


class Reply(Exception):
    """Raised by a route to answer at once."""

    def __init__(self, status, value=None, body=None, headers=None):
        super().__init__(status)
        self.status = status
        self.body = _json_bytes(value) if body is None else body
        self.headers = headers or {}
        if body is None:
            self.headers.setdefault("Content-Type", "application/json")


class Answered(Exception):
    """Raised by a route that has already written its response."""


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "devcloud"
    sys_version = ""

    # -- plumbing ---------------------------------------------------------

    def setup(self):
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(10)
            try:
                self.request.do_handshake()
            except (ssl.SSLError, OSError):
                self.request.close()
                raise ConnectionAbortedError("TLS handshake failed")
            self.request.settimeout(None)
        super().setup()

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("devcloud: %s - %s\n" % (self.address_string(), fmt % args))

    @property
    def state(self):
        return self.server.state

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, ssl.SSLError, socket.timeout):
            self.close_connection = True

    def send_raw(self, status, body=b"", headers=None, reason=None, fault=None):
        """Writes a whole response. reason None: the usual phrase; "": none."""
        if reason is None:
            reason = REASONS.get(status, "")
        line = f"HTTP/1.1 {status}" + (f" {reason}" if reason else "") + "\r\n"
        hdrs = {"Date": email.utils.formatdate(usegmt=True), "Server": "devcloud"}
        hdrs.update(headers or {})
        hdrs["Content-Length"] = str(len(body))
        head = line + "".join(f"{k}: {v}\r\n" for k, v in hdrs.items()) + "\r\n"
        self.wfile.write(head.encode("latin-1"))
        if fault is not None and fault.chunk_size > 0 and body:
            self.wfile.flush()
            for i in range(0, len(body), fault.chunk_size):
                if i:
                    time.sleep(fault.chunk_delay)
                self.wfile.write(body[i:i + fault.chunk_size])
                self.wfile.flush()
        else:
            self.wfile.write(body)
        self.wfile.flush()

    def read_body(self):
        """The request body, plain or chunked."""
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            out = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(out)
                out += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def discard_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        while length > 0:
            chunk = self.rfile.read(min(length, COPY_CHUNK))
            if not chunk:
                break
            length -= len(chunk)

    def scheme(self):
        return "https" if isinstance(self.connection, ssl.SSLSocket) else "http"

    # -- dispatch ---------------------------------------------------------

    def do_GET(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def do_PATCH(self):
        self.dispatch()

    def dispatch(self):
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        if path.startswith("/_dev/"):
            return self.control(path, urllib.parse.parse_qs(url.query))

        is_storage_put = self.command == "PUT" and path.startswith("/storage/")
        body = None if is_storage_put else self.read_body()
        entry = {
            "time": time.time(),
            "scheme": self.scheme(),
            "client": list(self.client_address),
            "method": self.command,
            "path": self.path,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_size": None if body is None else len(body),
        }
        fault = self.state.take_fault(self.command, path)
        if fault is not None:
            entry["fault"] = fault.id
        seq = self.state.record(entry, body)

        if fault is not None:
            if fault.delay:
                time.sleep(fault.delay)
            if fault.close:
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            if fault.status is not None:
                if is_storage_put:
                    self.discard_body()
                self.send_raw(fault.status, fault.body, fault.headers, fault.reason, fault)
                return

        try:
            if is_storage_put:
                self.storage_put(path, url.query, entry)
            elif path in UPDATE_MANIFEST_FILES or path.startswith("/files/"):
                self.update_file(path)
            else:
                self.api(path, url.query, body, seq)
            raise Reply(404, {"error": "not found"})
        except Answered:
            pass
        except Reply as r:
            self.send_raw(r.status, r.body, r.headers, None, fault)

    # -- gateway API -------------------------------------------------------

    def api(self, path, query, body, seq):
        with self.state.lock:
            tokens = list(self.state.config.get("tokens") or [])
        auth = self.headers.get_all("Authorization") or []
        if len(auth) != 1 or auth[0] not in tokens:
            raise Reply(401, {"error": "unauthorized"})
        token = auth[0]
        segs = [urllib.parse.unquote(s) for s in path.split("/")[1:]]
        m = self.command

        if m == "GET" and segs == ["info"]:
            self.info(token, urllib.parse.parse_qs(query))
        if m == "GET" and segs == ["jobs"]:
            with self.state.lock:
                raise Reply(200, self.state.config.get("jobs") or [])
        if len(segs) == 2 and segs[0] == "jobs" and m == "PUT":
            self.job_report(segs[1], body, seq)
        if len(segs) >= 4 and segs[0] == "jobs" and segs[2] == "multipart":
            self.multipart(m, segs[1], segs[3:], body)
        raise Reply(404, {"error": "not found"})

    def info(self, token, query):
        if "version" not in query:
            raise Reply(400, {"error": "missing version"})
        with self.state.lock:
            desc = (self.state.config.get("info") or {}).get(token)
            gateway = copy.deepcopy(self.state.config.get("gateway"))
        if desc is None:
            raise Reply(200, gateway)
        raise answer(desc)

    def job_report(self, job_id, body, seq):
        try:
            report = json.loads(body)
        except ValueError:
            raise Reply(400, {"error": "body is not JSON"})
        if not isinstance(report, dict):
            raise Reply(400, {"error": "body is not a JSON object"})
        with self.state.lock:
            self.state.reports.append({"seq": seq, "jobId": job_id, "report": report})
            if "status" in report:
                for job in self.state.config.get("jobs") or []:
                    if isinstance(job, dict) and job.get("id") == job_id:
                        job["status"] = report["status"]
        raise Reply(200, {"ok": True})

    # -- multipart -----------------------------------------------------------

    def multipart(self, method, job_id, rest, body):
        st = self.state
        if method == "POST" and rest == ["init"]:
            upload_id = secrets.token_hex(16)
            with st.lock:
                st.uploads[upload_id] = {
                    "uploadId": upload_id, "jobId": job_id, "state": "open",
                    "key": f"results/{job_id}/{upload_id}.jsonl", "parts": {},
                    "object": None, "size": None, "etag": None, "signatures": [],
                }
            raise Reply(200, {"uploadId": upload_id, "key": st.uploads[upload_id]["key"]})

        if method == "GET" and len(rest) == 3 and rest[1] == "part":
            upload_id = rest[0]
            try:
                part = int(rest[2])
            except ValueError:
                raise Reply(400, {"error": "bad part number"})
            if not 1 <= part <= MAX_PART_NUMBER:
                raise Reply(400, {"error": "part number out of range"})
            self.open_upload(job_id, upload_id)
            with st.lock:
                origin = st.config.get("storage_origin") or f"{self.scheme()}://{self.headers.get('Host')}"
                expires = int(time.time()) + int(st.config.get("presign_ttl") or 3600)
            sig = st.sign(upload_id, part, expires)
            with st.lock:
                st.uploads[upload_id]["signatures"].append(sig)
            raise Reply(200, {"url": f"{origin}/storage/{upload_id}/{part}?expires={expires}&signature={sig}"})

        if method == "POST" and rest in (["complete"], ["abort"]):
            try:
                req = json.loads(body)
                upload_id = req["uploadId"]
            except (ValueError, TypeError, KeyError):
                raise Reply(400, {"error": "bad request body"})
            if rest == ["abort"]:
                self.abort(job_id, upload_id)
            self.complete(job_id, upload_id, req.get("parts"))
        raise Reply(404, {"error": "not found"})

    def open_upload(self, job_id, upload_id):
        with self.state.lock:
            up = self.state.uploads.get(upload_id)
            if up is None or up["jobId"] != job_id or up["state"] != "open":
                raise Reply(404, {"error": "upload not found"})
            return up

    def abort(self, job_id, upload_id):
        with self.state.lock:
            up = self.state.uploads.get(upload_id)
            if up is None or up["jobId"] != job_id or up["state"] == "completed":
                raise Reply(404, {"error": "upload not found"})
            up["state"] = "aborted"
            parts = list(up["parts"].values())
            up["parts"] = {}
        for p in parts:
            _remove(p["path"])
        raise Reply(200, {"ok": True})

    def complete(self, job_id, upload_id, parts):
        st = self.state
        if not isinstance(parts, list) or not parts:
            raise Reply(400, {"error": "no parts"})
        with st.lock:
            up = st.uploads.get(upload_id)
            if up is None or up["jobId"] != job_id or up["state"] != "open":
                raise Reply(404, {"error": "upload not found"})
            min_size = int(st.config.get("min_part_size") or 0)
            chosen = []
            last = 0
            for i, p in enumerate(parts):
                if not isinstance(p, dict) or not isinstance(p.get("PartNumber"), int):
                    raise Reply(400, {"error": "bad part entry"})
                n = p["PartNumber"]
                if n <= last:
                    raise Reply(400, {"error": "parts not in ascending order"})
                last = n
                stored = up["parts"].get(n)
                if stored is None or str(p.get("ETag", "")).strip('"') != stored["etag"].strip('"'):
                    raise Reply(400, {"error": f"invalid part {n}"})
                if i < len(parts) - 1 and stored["size"] < min_size:
                    raise Reply(400, {"error": f"part {n} is too small"})
                chosen.append(stored)
            up["state"] = "completing"
        obj = os.path.join(st.storage_dir, "objects", upload_id + ".jsonl")
        with open(obj, "wb") as out:
            for p in chosen:
                _append_file(p["path"], out)
        digest = hashlib.md5(b"".join(bytes.fromhex(p["etag"].strip('"')) for p in chosen)).hexdigest()
        etag = f'"{digest}-{len(chosen)}"'
        with st.lock:
            leftovers = list(up["parts"].values())
            up.update(state="completed", object=obj, size=sum(p["size"] for p in chosen), etag=etag,
                      completedParts=[p["number"] for p in chosen], parts={})
        for p in leftovers:
            _remove(p["path"])
        raise Reply(200, {"ok": True, "etag": etag, "location": f"/{up['key']}"})

    # -- presigned storage ---------------------------------------------------

    def storage_put(self, path, query, entry):
        st = self.state
        m = re.fullmatch(r"/storage/([0-9a-f]+)/(\d+)", path)
        q = urllib.parse.parse_qs(query)
        if m is None:
            self.discard_body()
            raise Reply(404, body=b"NoSuchKey", headers={"Content-Type": "text/plain"})
        upload_id, part = m.group(1), int(m.group(2))
        expires = (q.get("expires") or ["0"])[0]
        sig = (q.get("signature") or [""])[0]
        if self.headers.get("Authorization") is not None:
            self.discard_body()
            raise Reply(400, body=b"Only one auth mechanism allowed", headers={"Content-Type": "text/plain"})
        if not hmac.compare_digest(sig, st.sign(upload_id, part, expires)) or int(expires) < time.time():
            self.discard_body()
            raise Reply(403, body=b"SignatureDoesNotMatch", headers={"Content-Type": "text/plain"})
        if self.headers.get("Content-Length") is None:
            self.close_connection = True
            raise Reply(411, body=b"MissingContentLength", headers={"Content-Type": "text/plain"})
        with st.lock:
            up = st.uploads.get(upload_id)
            if up is None or up["state"] != "open":
                up = None
        if up is None:
            self.discard_body()
            raise Reply(404, body=b"NoSuchUpload", headers={"Content-Type": "text/plain"})

        length = int(self.headers["Content-Length"])
        final = os.path.join(st.storage_dir, "parts", f"{upload_id}.{part}")
        fd, tmp = tempfile.mkstemp(dir=os.path.join(st.storage_dir, "parts"))
        md5 = hashlib.md5()
        got = 0
        # Straight from the socket to the file through one reused buffer.
        view = memoryview(bytearray(COPY_CHUNK))
        with os.fdopen(fd, "wb", buffering=0) as f:
            while got < length:
                n = self.rfile.readinto(view[:min(length - got, COPY_CHUNK)])
                if not n:
                    break
                piece = view[:n]
                md5.update(piece)
                while piece:  # a raw file may take less than it is given
                    piece = piece[f.write(piece):]
                got += n
        entry["body_size"] = got
        entry["body_file"] = final
        if got != length:
            _remove(tmp)
            self.close_connection = True
            return
        os.replace(tmp, final)
        etag = f'"{md5.hexdigest()}"'
        with st.lock:
            if up["state"] != "open":
                _remove(final)
                raise Reply(404, body=b"NoSuchUpload", headers={"Content-Type": "text/plain"})
            up["parts"][part] = {"number": part, "size": got, "etag": etag, "path": final}
        raise Reply(200, body=b"", headers={"ETag": etag})

    # -- update server ---------------------------------------------------------

    def update_file(self, path):
        with self.state.lock:
            root = self.state.config.get("updates_dir") or ""
        if not root:
            raise Reply(404, body=b"404 page not found\n", headers={"Content-Type": "text/plain"})
        rel = path[1:] if path in UPDATE_MANIFEST_FILES else urllib.parse.unquote(path[len("/files/"):])
        root = os.path.realpath(root)
        full = os.path.realpath(os.path.join(root, rel))
        if not full.startswith(root + os.sep) or not os.path.isfile(full):
            raise Reply(404, body=b"404 page not found\n", headers={"Content-Type": "text/plain"})
        size = os.path.getsize(full)
        ctype = "application/json" if full.endswith(".json") else "application/octet-stream"
        head = (f"HTTP/1.1 200 OK\r\nDate: {email.utils.formatdate(usegmt=True)}\r\nServer: devcloud\r\n"
                f"Content-Type: {ctype}\r\nContent-Length: {size}\r\n\r\n")
        self.wfile.write(head.encode("latin-1"))
        with open(full, "rb") as f:
            shutil.copyfileobj(f, self.wfile, COPY_CHUNK)
        self.wfile.flush()
        raise Answered()

    # -- control API -------------------------------------------------------------

    def control(self, path, query):
        st = self.state
        body = self.read_body()
        m = self.command
        try:
            arg = json.loads(body) if body else None
        except ValueError:
            return self.send_raw(400, _json_bytes({"error": "body is not JSON"}), {"Content-Type": "application/json"})

        def ok(value):
            self.send_raw(200, _json_bytes(value), {"Content-Type": "application/json"})

        if m == "GET" and path == "/_dev/requests":
            since = int((query.get("since") or ["0"])[0])
            meth = (query.get("method") or [None])[0]
            pat = (query.get("path") or [None])[0]
            out = []
            with st.lock:
                for r in st.requests:
                    if r["seq"] <= since or (meth and r["method"] != meth):
                        continue
                    if pat and not fnmatch.fnmatchcase(urllib.parse.urlsplit(r["path"]).path, pat):
                        continue
                    item = dict(r)
                    raw = st.bodies.get(r["seq"])
                    if raw is not None:
                        item["body_b64"] = base64.b64encode(raw).decode()
                        try:
                            item["body"] = raw.decode("utf-8")
                        except UnicodeDecodeError:
                            item["body"] = None
                    out.append(item)
            return ok(out)
        mm = re.fullmatch(r"/_dev/requests/(\d+)/body", path)
        if m == "GET" and mm:
            with st.lock:
                raw = st.bodies.get(int(mm.group(1)))
            if raw is None:
                return self.send_raw(404, b"no body recorded", {"Content-Type": "text/plain"})
            return self.send_raw(200, raw, {"Content-Type": "application/octet-stream"})
        if m == "POST" and path == "/_dev/reset":
            st.reset()
            return ok({"ok": True})
        if path == "/_dev/faults":
            if m == "POST":
                descs = arg if isinstance(arg, list) else [arg]
                ids = []
                try:
                    with st.lock:
                        for desc in descs:
                            f = Fault(st.next_fault, dict(desc))
                            st.next_fault += 1
                            st.faults.append(f)
                            ids.append(f.id)
                except (TypeError, ValueError, AttributeError) as e:
                    return self.send_raw(400, _json_bytes({"error": str(e)}), {"Content-Type": "application/json"})
                return ok({"ids": ids})
            if m == "DELETE":
                with st.lock:
                    st.faults = []
                return ok({"ok": True})
            if m == "GET":
                with st.lock:
                    return ok([f.describe() for f in st.faults])
        if path == "/_dev/config":
            if m == "POST":
                if not isinstance(arg, dict):
                    return self.send_raw(400, _json_bytes({"error": "config must be an object"}),
                                         {"Content-Type": "application/json"})
                with st.lock:
                    st.config.update(arg)
                    return ok(st.config)
            if m == "GET":
                with st.lock:
                    return ok(st.config)
        if m == "GET" and path == "/_dev/reports":
            with st.lock:
                return ok(st.reports)
        if m == "GET" and path == "/_dev/uploads":
            with st.lock:
                return ok(list(st.uploads.values()))
        return self.send_raw(404, _json_bytes({"error": "no such control endpoint"}),
                             {"Content-Type": "application/json"})


def answer(desc):
    """A Reply from a configured answer description."""
    status = int(desc.get("status", 200))
    if "json" in desc:
        return Reply(status, desc["json"])
    ctype = desc.get("content_type", "text/plain; charset=utf-8")
    return Reply(status, body=desc.get("body", "").encode(), headers={"Content-Type": ctype})


def _append_file(path, out):
    """Appends a stored part to an open object file, copied inside the kernel
    where it can be (no trip through this process)."""
    out.flush()
    with open(path, "rb") as src:
        left = os.fstat(src.fileno()).st_size
        try:
            while left > 0:
                n = os.copy_file_range(src.fileno(), out.fileno(), left)
                if n == 0:
                    break
                left -= n
        except (AttributeError, OSError):
            shutil.copyfileobj(src, out, COPY_CHUNK)


def _remove(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def __init__(self, address, state, ssl_context=None, verbose=False):
        self.state = state
        self.verbose = verbose
        self.ssl_context = ssl_context
        super().__init__(address, Handler)

    def get_request(self):
        sock, addr = super().get_request()
        if self.ssl_context is not None:
            sock = self.ssl_context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        if self.verbose:
            super().handle_error(request, client_address)


# ---------------------------------------------------------------------------
# Entry


def _port_arg(text):
    return None if text == "off" else int(text)


def main(argv=None):
    ap = argparse.ArgumentParser(prog="devcloud", description="Local stand-in for the velto-etl cloud")
    ap.add_argument("--state-dir", help="certificates and storage (default: a new temporary folder)")
    ap.add_argument("--cert-dir", help="where the test CA lives (default: STATE_DIR/tls)")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--https-port", type=_port_arg, default=0, help="0: ephemeral, off: none")
    ap.add_argument("--http-port", type=_port_arg, default=0, help="0: ephemeral, off: none")
    ap.add_argument("--token", action="append", help="accepted API token (repeatable)")
    ap.add_argument("--config", help="JSON file merged over the default configuration")
    ap.add_argument("--updates-dir", help="folder served at /version.json and /files/")
    ap.add_argument("--ready-file", help="write the ports and CA path here (JSON) once listening")
    ap.add_argument("--watch-stdin", action="store_true", help="exit when standard input closes")
    ap.add_argument("--make-certs", metavar="DIR", help="only create the test CA and server cert in DIR")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args(argv)

    if args.make_certs:
        print(json.dumps(make_certs(args.make_certs)))
        return 0

    state_dir = args.state_dir or tempfile.mkdtemp(prefix="devcloud-")
    os.makedirs(state_dir, exist_ok=True)
    config = copy.deepcopy(DEFAULT_CONFIG)
    if args.config:
        with open(args.config) as f:
            config.update(json.load(f))
    if args.token:
        config["tokens"] = args.token
    if args.updates_dir:
        config["updates_dir"] = os.path.abspath(args.updates_dir)
    state = State(state_dir, config)

    servers = []
    ready = {"pid": os.getpid(), "state_dir": os.path.abspath(state_dir)}
    if args.https_port is not None:
        certs = make_certs(args.cert_dir or os.path.join(state_dir, "tls"))
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(certs["server.crt"], certs["server.key"])
        srv = Server((args.host, args.https_port), state, ctx, args.verbose)
        servers.append(srv)
        ready.update(https_port=srv.server_address[1], ca=certs["ca.crt"],
                     https_origin=f"https://localhost:{srv.server_address[1]}")
    if args.http_port is not None:
        srv = Server((args.host, args.http_port), state, None, args.verbose)
        servers.append(srv)
        ready.update(http_port=srv.server_address[1], http_origin=f"http://{args.host}:{srv.server_address[1]}")
    if not servers:
        ap.error("nothing to listen on")

    for srv in servers:
        threading.Thread(target=srv.serve_forever, daemon=True).start()

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    if args.watch_stdin:
        def watch():
            while sys.stdin.buffer.read(4096):
                pass
            stop.set()
        threading.Thread(target=watch, daemon=True).start()

    line = json.dumps(ready)
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(line)
        os.replace(tmp, args.ready_file)
    print("devcloud ready " + line, flush=True)

    stop.wait()
    for srv in servers:
        srv.shutdown()
        srv.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

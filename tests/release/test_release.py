"""The release folders ./run release writes (two builds of one commit, given
in VELTO_RELEASES as FIRST:SECOND): what an administrator copies is all
there, its digests and manifest agree with the files, no path of the
machine that built it is inside, and the two builds are the same bytes."""

import base64
import hashlib
import json
import os
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SHIPPED = ("velto-etl-service.exe", "velto-etl.exe", "install.cmd", "uninstall.cmd", "version.json",
           "version.json.sig", "SHA256SUMS")
# The fixed DER head of an Ed25519 public key, before its 32 raw bytes.
ED25519_SPKI_HEAD = bytes.fromhex("302a300506032b6570032100")
EXES = {"service": "velto-etl-service.exe", "manager": "velto-etl.exe"}


def releases():
    given = os.environ.get("VELTO_RELEASES", "")
    folders = [Path(p) for p in given.split(":") if p]
    if len(folders) != 2:
        pytest.skip("VELTO_RELEASES names no two release folders (./run test builds them)")
    return folders


def digest(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def files_of(folder: Path):
    return sorted(p.name for p in folder.iterdir())


def test_release_holds_every_file_with_matching_digests_and_manifest():
    folder = releases()[0]
    names = files_of(folder)
    assert set(SHIPPED) <= set(names), f"missing: {sorted(set(SHIPPED) - set(names))}"

    # SHA256SUMS: one line per other file of the release, each digest right.
    listed = {}
    for line in (folder / "SHA256SUMS").read_text().splitlines():
        hexdigest, name = line.split("  ", 1)
        listed[name] = hexdigest
    assert sorted(listed) == [n for n in names if n != "SHA256SUMS"]
    for name, hexdigest in listed.items():
        assert digest(folder / name) == hexdigest, name

    manifest = json.loads((folder / "version.json").read_text())
    base = os.environ.get("VELTO_RELEASE_BASE", "").rstrip("/")
    assert set(manifest["files"]) == set(EXES)
    for key, name in EXES.items():
        entry = manifest["files"][key]
        assert entry["name"] == name
        assert entry["hash"] == digest(folder / name)
        if base:
            assert entry["url"] == f"{base}/{name}"


def test_manifest_signature_verifies_with_a_key_the_release_trusts(tmp_path):
    # The keys the release's agent was built with (VELTO_RELEASE_PUBLIC_KEYS);
    # the release signing key is the one the check made, the first of them.
    keys = os.environ.get("VELTO_RELEASE_PUBLIC_KEYS", "").replace(";", " ").split()
    if not keys:
        pytest.skip("VELTO_RELEASE_PUBLIC_KEYS names no key (./run test gives it)")
    folder = releases()[0]
    assert len((folder / "version.json.sig").read_bytes()) == 64
    pem = tmp_path / "public.pem"
    der = ED25519_SPKI_HEAD + base64.b64decode(keys[0], validate=True)
    pem.write_text("-----BEGIN PUBLIC KEY-----\n" + base64.b64encode(der).decode() + "\n-----END PUBLIC KEY-----\n")
    r = subprocess.run(["openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", str(pem),
                        "-sigfile", str(folder / "version.json.sig"), "-in", str(folder / "version.json")],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.mark.parametrize("name", ["install.cmd", "uninstall.cmd"])
def test_batch_files_have_windows_line_ends(name):
    data = (releases()[0] / name).read_bytes()
    lines = data.split(b"\n")
    assert lines[-1] == b"", f"{name} does not end with a line end"
    bare = [i + 1 for i, line in enumerate(lines[:-1]) if not line.endswith(b"\r")]
    assert not bare, f"{name}: lines without CR: {bare[:10]}"
    assert b"\r\r" not in data


def test_no_path_of_the_building_machine_inside():
    # The checkout (and the build folders under it) and the libraries' cache
    # must not leak into what ships: the same sources built elsewhere give the
    # same bytes.
    paths = [str(ROOT)]
    cache = os.environ.get("VELTO_DEPS_CACHE_DIR", "")
    if cache:
        paths.append(cache)
    needles = [p.encode(enc) for p in paths for enc in ("utf-8", "utf-16-le")]
    for folder in releases():
        for name in files_of(folder):
            data = (folder / name).read_bytes()
            found = [n for n in needles if n in data]
            assert not found, f"{folder.name}/{name} holds {found[0]!r}"


def differing_ranges(a: bytes, b: bytes, limit=8):
    """Where two files differ, as (offset, length) runs, for the report."""
    runs, start = [], None
    for i in range(min(len(a), len(b))):
        if a[i] != b[i]:
            if start is None:
                start = i
        elif start is not None:
            runs.append((hex(start), i - start))
            start = None
            if len(runs) == limit:
                break
    if start is not None:
        runs.append((hex(start), min(len(a), len(b)) - start))
    return runs


def test_two_builds_of_one_commit_are_the_same_bytes():
    first, second = releases()
    assert files_of(first) == files_of(second)
    differ = {}
    for name in files_of(first):
        a, b = (first / name).read_bytes(), (second / name).read_bytes()
        if a != b:
            differ[name] = (len(a), len(b), differing_ranges(a, b))
    assert not differ, f"differ (sizes, first runs of differing bytes): {differ}"

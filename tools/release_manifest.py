"""Writes a release's version.json, the manifest the update job reads:

    release_manifest.py VERSION BASE_URL DIR

DIR holds the release files, velto-etl-service.exe and velto-etl.exe; each is
offered at BASE_URL/<name> with its SHA-256 digest, and a missing one fails.
The release date is SOURCE_DATE_EPOCH when set (./run release sets it to the
last commit's time), else now, in UTC. ./run release signs the file it
writes (version.json.sig)."""

import datetime
import hashlib
import json
import os
import sys
from pathlib import Path

FILES = (("service", "velto-etl-service.exe"), ("manager", "velto-etl.exe"))


def sha256(path: Path) -> str:
    h = hashlib.sha256()
    with path.open("rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def manifest(version: str, base_url: str, folder: Path, when: datetime.datetime) -> dict:
    base = base_url.rstrip("/")
    files = {}
    for key, name in FILES:
        path = folder / name
        if not path.is_file():
            raise SystemExit(f"no {name} in {folder}")
        files[key] = {"name": name, "url": f"{base}/{name}", "hash": sha256(path)}
    return {"version": version, "releaseDate": when.strftime("%Y-%m-%dT%H:%M:%SZ"), "files": files}


def main(argv):
    if len(argv) != 4:
        raise SystemExit("usage: release_manifest.py VERSION BASE_URL DIR")
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    when = (datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc) if epoch
            else datetime.datetime.now(datetime.timezone.utc))
    print(json.dumps(manifest(argv[1], argv[2], Path(argv[3]), when), indent=2))


if __name__ == "__main__":
    main(sys.argv)

"""The Windows executables import only DLLs that every Windows installation
has: everything else (the C++ runtime, winpthread, OpenSSL, libcurl, Paho,
yaml-cpp, fmt, MariaDB Connector/C) is linked in."""

import os
import re
import struct
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

# System DLLs, present on every Windows since Vista / Server 2008.
ALLOWED = {
    "advapi32.dll",  # tokens, services, registry
    "bcrypt.dll",    # OpenSSL's random numbers
    "crypt32.dll",   # the root certificate store
    "kernel32.dll",
    "msvcrt.dll",    # the C runtime mingw-w64 builds against
    "odbc32.dll",    # SQL Server through ODBC
    "ole32.dll",     # ADO through COM
    "oleaut32.dll",
    "rpcrt4.dll",    # Paho's WebSocket keys
    "shell32.dll",   # CommandLineToArgvW: the update performer's own arguments
    "shlwapi.dll",   # MariaDB Connector/C
    "user32.dll",    # OpenSSL
    "ws2_32.dll",    # sockets
}


def executables():
    given = os.environ.get("VELTO_WIN_EXES")
    if given:
        return [Path(p) for p in given.split(":") if p]
    return [ROOT / "build" / f"mingw-{arch}" / "velto-etl-service.exe" for arch in ("i686", "x86_64")]


def i686_executables():
    """The 32-bit programs: the shipped ones and the unit tests built beside them."""
    given = os.environ.get("VELTO_WIN_EXES")
    if given:
        return [Path(p) for p in given.split(":") if p]
    build = ROOT / "build" / "mingw-i686"
    return [build / "velto-etl-service.exe", build / "velto-etl.exe"] + sorted(build.glob("*_tests.exe"))


IMAGE_FILE_MACHINE_I386 = 0x014C
IMAGE_FILE_LARGE_ADDRESS_AWARE = 0x0020


def coff_header(exe: Path):
    """The PE file header's Machine and Characteristics."""
    with exe.open("rb") as f:
        head = f.read(4096)
    (pe,) = struct.unpack_from("<I", head, 0x3C)
    assert head[pe:pe + 4] == b"PE\0\0", f"{exe.name} is no PE image"
    machine, _sections, _stamp, _symbols, _count, _optional, characteristics = struct.unpack_from(
        "<HHIIIHH", head, pe + 4)
    return machine, characteristics


def imports(exe: Path):
    out = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", str(exe)], check=True, capture_output=True,
                         text=True).stdout
    return sorted({m.lower() for m in re.findall(r"^\s*DLL Name: (\S+)$", out, re.M)})


@pytest.mark.parametrize("exe", executables(), ids=lambda p: f"{p.parent.name}/{p.name}")
def test_imports_only_system_dlls(exe):
    assert exe.is_file(), f"{exe} has not been built"
    found = imports(exe)
    assert "kernel32.dll" in found, found  # the listing was read at all
    assert set(found) <= ALLOWED, f"{exe.name} imports {sorted(set(found) - ALLOWED)}; all: {found}"


# 64-bit Windows gives a large-address-aware 32-bit program 4 GB of address
# space instead of 2 GB.
@pytest.mark.parametrize("exe", i686_executables(), ids=lambda p: f"{p.parent.name}/{p.name}")
def test_i686_executables_are_large_address_aware(exe):
    assert exe.is_file(), f"{exe} has not been built"
    machine, characteristics = coff_header(exe)
    assert machine == IMAGE_FILE_MACHINE_I386, f"{exe.name}: machine {machine:#06x}"
    assert characteristics & IMAGE_FILE_LARGE_ADDRESS_AWARE, \
        f"{exe.name} lacks IMAGE_FILE_LARGE_ADDRESS_AWARE (characteristics {characteristics:#06x})"

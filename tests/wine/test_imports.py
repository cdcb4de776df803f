"""The Windows executables import only DLLs that every Windows installation
has: everything else (the C++ runtime, winpthread, OpenSSL, libcurl, Paho,
yaml-cpp, fmt, MariaDB Connector/C) is linked in. The 32-bit ones call none
of msvcrt's functions with a 32-bit time_t, which end in 2038."""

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
    "winhttp.dll",   # the machine's proxy setting
    "ws2_32.dll",    # sockets
}


# msvcrt.dll's exports that take or give a 32-bit time_t (in the i686 DLL;
# x86_64's msvcrt has 64-bit ones under the same names). The names without
# a suffix are the 32-bit ones there; mingw-w64 defines __time32 names as
# aliases of them. The __MINGW_USE_VC2005_COMPAT headers map every call to
# the 64-bit exports (_time64, _localtime64, _ftime64, _stat64, ...).
TIME32 = {
    "time", "_time32",
    "gmtime", "_gmtime32", "_gmtime32_s",
    "localtime", "_localtime32", "_localtime32_s",
    "mktime", "_mktime32", "_mkgmtime", "_mkgmtime32",
    "difftime", "_difftime32",
    "ctime", "_ctime32", "_ctime32_s", "_wctime", "_wctime32", "_wctime32_s",
    "_ftime", "_ftime32", "_ftime_s", "_ftime32_s",
    "_utime", "_utime32", "_wutime", "_wutime32", "_futime", "_futime32",
    "_stat", "_stat32", "_wstat", "_wstat32", "_fstat", "_fstat32",
    "_stati64", "_stat32i64", "_wstati64", "_wstat32i64", "_fstati64", "_fstat32i64",
    "_findfirst", "_findfirst32", "_findnext", "_findnext32",
    "_findfirsti64", "_findfirst32i64", "_findnexti64", "_findnext32i64",
    "_wfindfirst", "_wfindfirst32", "_wfindnext", "_wfindnext32",
    "_wfindfirsti64", "_wfindfirst32i64", "_wfindnexti64", "_wfindnext32i64",
}


def executables():
    given = os.environ.get("VELTO_WIN_EXES")
    if given:
        return [Path(p) for p in given.split(":") if p]
    return [ROOT / "build" / f"mingw-{arch}" / name for arch in ("i686", "x86_64")
            for name in ("velto-etl-service.exe", "velto-etl.exe")]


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


class Listing:
    """objdump -p of a PE file: its format and the names it imports per DLL."""

    def __init__(self, exe: Path):
        out = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", str(exe)], check=True, capture_output=True,
                             text=True).stdout
        self.format = re.search(r"file format (\S+)", out).group(1)
        self.names = {}
        # "DLL Name: X", a header line, then "<vma> <hint> <name>" up to a blank line.
        for block in re.finditer(r"^\s*DLL Name: (\S+)\n.*\n((?:\s*[0-9a-f]+\s+\d+\s+\S+\n)*)", out, re.M):
            found = re.findall(r"^\s*[0-9a-f]+\s+\d+\s+(\S+)$", block.group(2), re.M)
            self.names.setdefault(block.group(1).lower(), set()).update(found)


def exe_ids(p):
    return f"{p.parent.name}/{p.name}"


@pytest.mark.parametrize("exe", executables(), ids=exe_ids)
def test_imports_only_system_dlls(exe):
    assert exe.is_file(), f"{exe} has not been built"
    found = sorted(Listing(exe).names)
    assert "kernel32.dll" in found, found  # the listing was read at all
    assert set(found) <= ALLOWED, f"{exe.name} imports {sorted(set(found) - ALLOWED)}; all: {found}"


@pytest.mark.parametrize("exe", executables(), ids=exe_ids)
def test_no_32bit_time_functions(exe):
    assert exe.is_file(), f"{exe} has not been built"
    listing = Listing(exe)
    if listing.format != "pei-i386":
        pytest.skip(f"{listing.format}: msvcrt's time functions are 64-bit there")
    crt = listing.names.get("msvcrt.dll", set())
    assert "_time64" in crt or "malloc" in crt, sorted(crt)  # the names were read at all
    assert not crt & TIME32, f"{exe.name} imports msvcrt's 32-bit time functions {sorted(crt & TIME32)}"


# 64-bit Windows gives a large-address-aware 32-bit program 4 GB of address
# space instead of 2 GB.
@pytest.mark.parametrize("exe", i686_executables(), ids=exe_ids)
def test_i686_executables_are_large_address_aware(exe):
    assert exe.is_file(), f"{exe} has not been built"
    machine, characteristics = coff_header(exe)
    assert machine == IMAGE_FILE_MACHINE_I386, f"{exe.name}: machine {machine:#06x}"
    assert characteristics & IMAGE_FILE_LARGE_ADDRESS_AWARE, \
        f"{exe.name} lacks IMAGE_FILE_LARGE_ADDRESS_AWARE (characteristics {characteristics:#06x})"

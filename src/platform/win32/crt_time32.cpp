// The 32-bit build's last callers of msvcrt's 32-bit time functions are in
// the tool chain's own prebuilt runtime, compiled without 64-bit time_t:
// mingw-w64's wide dirent (std::filesystem's directory iteration) calls
// _wfindfirst32/_wfindnext32, and libstdc++'s std::filesystem refers to
// _wutime32. The 32-bit build defines those names here, so that they never
// reach msvcrt (tests/wine/test_imports.py checks the imports); CMakeLists.txt
// pulls them in by name, ahead of libmsvcrt.
#include "platform/win32/crt_time32.h"

#include <cerrno>
#include <cstring>
#include <limits>

namespace velto::platform::win32 {
namespace {

__time32_t time32(__time64_t t) {
  // As msvcrt's own 32-bit variants.
  return t >= std::numeric_limits<__time32_t>::min() && t <= std::numeric_limits<__time32_t>::max()
             ? static_cast<__time32_t>(t)
             : -1;
}

void narrow(const _wfinddata64_t& from, _wfinddata32_t* to) {
  to->attrib = from.attrib;
  to->time_create = time32(from.time_create);
  to->time_access = time32(from.time_access);
  to->time_write = time32(from.time_write);
  to->size = static_cast<std::uint64_t>(from.size) > std::numeric_limits<_fsize_t>::max()
                 ? std::numeric_limits<_fsize_t>::max()
                 : static_cast<_fsize_t>(from.size);
  static_assert(sizeof to->name == sizeof from.name);
  std::memcpy(to->name, from.name, sizeof to->name);
}

}  // namespace

std::intptr_t findFirst32(const wchar_t* spec, _wfinddata32_t* out) {
  _wfinddata64_t found{};
  const std::intptr_t handle = _wfindfirst64(spec, &found);
  if (handle != -1) narrow(found, out);
  return handle;
}

int findNext32(std::intptr_t handle, _wfinddata32_t* out) {
  _wfinddata64_t found{};
  const int rc = _wfindnext64(handle, &found);
  if (rc == 0) narrow(found, out);
  return rc;
}

int setTimes32(const wchar_t*, __utimbuf32*) {
  errno = ENOSYS;
  return -1;
}

}  // namespace velto::platform::win32

#ifndef _WIN64
// Under the CRT's own symbol names (other C++ names: the headers declare the
// CRT's as imported).
extern "C" {
std::intptr_t __cdecl crtFindFirst32(const wchar_t* spec, _wfinddata32_t* out) __asm__("__wfindfirst32");
int __cdecl crtFindNext32(std::intptr_t handle, _wfinddata32_t* out) __asm__("__wfindnext32");
int __cdecl crtSetTimes32(const wchar_t* path, __utimbuf32* times);
// The import slot through which libstdc++ calls _wutime32.
extern int(__cdecl* const wutime32Slot)(const wchar_t*, __utimbuf32*) __asm__("__imp___wutime32");
}

std::intptr_t __cdecl crtFindFirst32(const wchar_t* spec, _wfinddata32_t* out) {
  return velto::platform::win32::findFirst32(spec, out);
}
int __cdecl crtFindNext32(std::intptr_t handle, _wfinddata32_t* out) {
  return velto::platform::win32::findNext32(handle, out);
}
int __cdecl crtSetTimes32(const wchar_t* path, __utimbuf32* times) {
  return velto::platform::win32::setTimes32(path, times);
}
int(__cdecl* const wutime32Slot)(const wchar_t*, __utimbuf32*) = crtSetTimes32;
#endif

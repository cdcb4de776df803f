// msvcrt's 32-bit directory search and time setting, done with its 64-bit
// calls. The 32-bit build links them in place of the CRT's own
// (crt_time32.cpp); they are built on both architectures to be tested.
#pragma once

#include <io.h>
#include <sys/utime.h>

#include <cstdint>

namespace velto::platform::win32 {

// As _wfindfirst32/_wfindnext32: a time the 32-bit fields cannot hold is -1,
// a size past 4 GiB its largest value.
std::intptr_t findFirst32(const wchar_t* spec, _wfinddata32_t* out);
int findNext32(std::intptr_t handle, _wfinddata32_t* out);
// As _wutime32, but it always fails with ENOSYS: its caller (libstdc++'s
// std::filesystem::last_write_time(path, time)) has already cut the time to
// 32 bits, and a wrong date is worse than a failure.
int setTimes32(const wchar_t* path, __utimbuf32* times);

}  // namespace velto::platform::win32

// The console's Quick Edit mode: while it is on, a mouse click into the
// console window selects text and stops the program at its next write.
#pragma once

#include <cstdint>

#include "core/error.h"

// <windows.h> defines these names as macros; a source that needs both
// undefines them first (see win32/console.cpp).
#if defined(STD_INPUT_HANDLE) || defined(ENABLE_QUICK_EDIT_MODE) || defined(ENABLE_INSERT_MODE) || \
    defined(ENABLE_EXTENDED_FLAGS)
#error "include platform/console.h before <windows.h> or #undef the console macros"
#endif

namespace velto::platform {

// Values of the Windows console API.
inline constexpr std::uint32_t STD_INPUT_HANDLE = static_cast<std::uint32_t>(-10);
inline constexpr std::uint32_t ENABLE_INSERT_MODE = 0x20;
inline constexpr std::uint32_t ENABLE_QUICK_EDIT_MODE = 0x40;
inline constexpr std::uint32_t ENABLE_EXTENDED_FLAGS = 0x80;

// The console mode with Quick Edit and insert mode off; extended flags must be
// set for the change to take. Every other bit is kept.
constexpr std::uint32_t quickEditOffMode(std::uint32_t mode) {
  return (mode & ~(ENABLE_QUICK_EDIT_MODE | ENABLE_INSERT_MODE)) | ENABLE_EXTENDED_FLAGS;
}

// Switches Quick Edit off for the console of this process. Fails only when
// the console input handle cannot be had; other failures are logged as
// warnings and count as success. Nothing to do on POSIX.
Error DisableQuickEdit();

}  // namespace velto::platform

// What the file operations of this module share.
#pragma once

#include <cstddef>

namespace velto::install {

// Downloads, digests and copies stream through a buffer of this size.
inline constexpr std::size_t kStreamBufferSize = 64 * 1024;

// Mode of the files that downloads and copies create (POSIX; the umask is
// taken off). Each is an executable to install or to restore, and one created
// 0666 would leave the service unable to start after a swap.
inline constexpr unsigned kCreatedFileMode = 0777;

}  // namespace velto::install

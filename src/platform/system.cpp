/*
 * Derives the data folder from PROGRAMDATA and the log path from the executable's folder; the
 * architecture name is fixed at compile time.
 */
#include "platform/system.h"

#include "platform/env.h"

namespace velto::platform {
namespace {

constexpr std::string_view kDataFolderName = "velto-etl";
constexpr std::string_view kServiceLogName = "service.log";

}  // namespace

std::string dataDirectoryFor(std::string_view programData, PathStyle style) {
  // dataDirectory passes an unset variable as empty, so unset and empty alike give
  // /var/lib/velto-etl in the POSIX style.
  if (programData.empty()) programData = style == PathStyle::Windows ? R"(C:\ProgramData)" : "/var/lib";
  return joinPath({programData, kDataFolderName}, style);
}

std::string dataDirectory() {
  return dataDirectoryFor(getEnv("PROGRAMDATA").value_or(""), kNativePathStyle);
}

Result<std::string> serviceLogPath() {
  auto exe = executablePath();
  // No other folder is tried; the caller gets the lookup's own error.
  if (!exe) return exe.error();
  return joinPath({dirOf(*exe), kServiceLogName});
}

std::string_view archName() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__arm__) || defined(_M_ARM)
  return "arm";
#else
#error "unknown processor architecture"
#endif
}

}  // namespace velto::platform

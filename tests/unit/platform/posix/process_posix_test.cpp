#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "../temp_dir.h"
#include "platform/process.h"

namespace velto::platform {
namespace {

using testing::readAll;
using testing::TempDir;

TEST(ProcessPosix, TheChildHasItsOwnSessionAndOnlyItsThreeDescriptors) {
  TempDir dir;
  auto out = ChildOutput::create(dir.file("child.log"));
  ASSERT_TRUE(out);
  // The session id (field 6 of stat) of a session leader is its own pid.
  const std::string script =
      "read x; echo \"read=$?\"; set -- $(cat /proc/$$/stat); echo \"session=$6 pid=$$\"; "
      "echo \"parent=$VELTO_UPDATE_PARENT_PID\"; echo fds:; ls /proc/$$/fd";
  auto h = startDetached("/bin/sh", {"-c", script}, *out);
  ASSERT_TRUE(h) << h.error().message();
  const std::string pid = std::to_string((*h)->pid());
  EXPECT_EQ((*h)->wait(), 0);
  const std::string log = readAll(dir.file("child.log"));
  EXPECT_NE(log.find("read=1\n"), std::string::npos) << log;  // end of input at once
  EXPECT_NE(log.find("session=" + pid + " pid=" + pid + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("parent=" + std::to_string(::getpid()) + "\n"), std::string::npos) << log;
  // The shell's own descriptors, if any, lie above 9.
  const std::string fds = log.substr(log.find("fds:\n") + 5);
  EXPECT_EQ(fds.rfind("0\n1\n2\n", 0), 0u) << fds;
  for (const char* leaked : {"\n3\n", "\n4\n", "\n5\n", "\n6\n"}) EXPECT_EQ(fds.find(leaked), std::string::npos) << fds;
}

TEST(ProcessPosix, TheParentIsTakenFromTheEnvironmentFirst) {
  // This test process was not started by the agent: its parent is the system's.
  EXPECT_EQ(parentProcessId(), static_cast<std::uint32_t>(::getppid()));
  EXPECT_TRUE(processRunning(static_cast<std::uint32_t>(::getpid())));
}

}  // namespace
}  // namespace velto::platform

/*
 * Checks detached starts with a real helper program that starts a child of its own and ends. The
 * child reports through files in the temporary folder, since the test has no handle to it and can
 * only wait for them to appear. The other tests cover start errors, the command line and the
 * answer for pid 0.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/path.h"
#include "platform/system.h"
#include "temp_dir.h"

namespace velto::platform {
namespace {

using testing::exists;
using testing::readAll;
using testing::TempDir;

// The helper is looked for beside the test binary, so the working directory does not matter, but
// both programs have to be built into the same folder.
std::string helper() {
  auto self = executablePath();
  EXPECT_TRUE(self);
#ifdef _WIN32
  return joinPath({dirOf(*self), "velto_process_helper.exe"});
#else
  return joinPath({dirOf(*self), "velto_process_helper"});
#endif
}

// Polls every 50 ms until the file exists or the limit has passed. The steady clock keeps a change
// of the system time from stretching or cutting the wait.
bool waitForFile(const std::string& path, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(Process, ADetachedChildOutlivesWhoStartedIt) {
  TempDir dir;
  auto out = ChildOutput::create(dir.file("helper.log"));
  ASSERT_TRUE(out) << out.error().message();
  // The helper starts its own detached child and ends at once.
  auto h = startDetached(helper(), {"spawn", dir.file("child.log"), dir.file("result")}, *out);
  ASSERT_TRUE(h) << h.error().message();
  const std::uint32_t helperPid = (*h)->pid();
  EXPECT_EQ((*h)->wait(), 0) << readAll(dir.file("helper.log"));
  EXPECT_FALSE(processRunning(helperPid));
  // This depends on the child sleeping longer than the steps above take; it shows that wait
  // returned for the helper alone.
  EXPECT_FALSE(exists(dir.file("result")));  // the child is still asleep

  ASSERT_TRUE(waitForFile(dir.file("result"), std::chrono::seconds(20)));
  // It saw the helper as its parent and nothing on its standard input.
  EXPECT_EQ(readAll(dir.file("result")), std::to_string(helperPid) + " 0");
  ASSERT_TRUE(waitForFile(dir.file("child.log"), std::chrono::seconds(5)));
  const std::string log = readAll(dir.file("child.log"));
  EXPECT_NE(log.find("to stdout"), std::string::npos) << log;
  EXPECT_NE(log.find("to stderr"), std::string::npos) << log;
}

TEST(Process, AMissingProgramIsAStartError) {
  TempDir dir;
  auto out = ChildOutput::create(dir.file("x.log"));
  ASSERT_TRUE(out);
  auto h = startDetached(dir.file("no-such-program"), {}, *out);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message().rfind("fork/exec " + dir.file("no-such-program") + ": ", 0), 0u)
      << h.error().message();
  // The folder "missing" does not exist, and create reports that instead of making it.
  auto bad = ChildOutput::create(dir.file("missing/x.log"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("open " + dir.file("missing/x.log") + ": ", 0), 0u);
}

TEST(Process, TheCommandLineHasTheProgramFirst) {
  const auto args = commandLine();
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("platform_tests"), std::string::npos) << args[0];
  // Zero stands for no process, so it must not count as running.
  EXPECT_TRUE(processRunning(0) == false);
}

}  // namespace
}  // namespace velto::platform

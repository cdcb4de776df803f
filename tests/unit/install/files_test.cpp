// Digest, replacement, lock test and copy on the real file system; a lock is
// put in through the replacement's move where the system has none to offer.
#include "install/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "log_lines.h"
#include "platform/files.h"
#include "platform/temp_dir.h"

namespace velto::install {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::exists;
using testing::LogLines;
using testing::readAll;
using testing::TempDir;
using testing::writeAll;

// The digest is compared as an exact string, so calculateFileHash has to return all 64 hex digits
// in lower case with nothing around them.
TEST(CalculateFileHash, KnownDigests) {
  TempDir dir;
  struct Case {
    std::string content;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Many times the stream buffer.
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    // Each case rewrites the same path, so the result has to follow the file's present content and
    // not anything remembered for the path.
    const std::string path = dir.file("f");
    writeAll(path, c.content);
    auto got = calculateFileHash(path);
    // ASSERT ends the test here on an error, before the next line dereferences a result that holds
    // no digest.
    ASSERT_TRUE(got.ok()) << got.error().message();
    // The size names the failing case; printing the content could put a million characters into
    // the log.
    EXPECT_EQ(*got, c.digest) << c.content.size();
  }
}

TEST(CalculateFileHash, MissingFileIsTheOpenError) {
  TempDir dir;
  const std::string path = dir.file("missing.exe");
  auto got = calculateFileHash(path);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is(ErrorKind::NotFound));
  // rfind with start position 0 can only match at the very beginning, so this is a prefix check.
  // What follows the colon is the system's own text and is left open.
  EXPECT_EQ(got.error().message().rfind("open " + path + ": ", 0), 0u) << got.error().message();
}

TEST(IsFileLockError, TellsLocksFromOtherFailures) {
  struct Case {
    Error err;
    bool lock;
  };
  // Either sign is enough: the PermissionDenied kind with any text, or one of the Windows texts
  // with no such kind. The wrapped case has only "x" as its inner message, so it passes only if
  // the kind is still seen through the wrap.
  const Case cases[] = {
      {Error(), false},
      {Error::make("rename a b: permission denied", ErrorKind::PermissionDenied), true},
      {Error::wrap("failed to backup existing file", Error::make("x", ErrorKind::PermissionDenied)), true},
      {Error::make("failed to backup existing file: rename a b: Access is denied."), true},
      {Error::make("failed to move new file: rename a b: The process cannot access the file because it is being "
                   "used by another process."),
       true},
      {Error::make("The process cannot access the file because another process has locked a portion of the file."),
       true},
      {Error::make("failed to move new file: rename a b: invalid cross-device link"), false},
      {Error::make("rename a b: no such file or directory", ErrorKind::NotFound), false},
      {Error::make("access is denied"), false},  // the texts are matched with their letter case
  };
  for (const Case& c : cases) EXPECT_EQ(isFileLockError(c.err), c.lock) << c.err.message();
}

// A file lock: every move of the locked file fails the way Windows fails it
// while another process holds the file open, until the lock is released.
struct SimulatedLock {
  // The path is compared as a plain string, so it must be spelled exactly as atomicReplace will
  // pass it. With 0 failures nothing is refused and the object merely records the moves.
  SimulatedLock(std::string path, int failures) : locked(std::move(path)), failuresLeft(failures) {}

  std::string locked;
  int failuresLeft;
  std::vector<std::string> moves;

  // The returned function keeps a pointer to this object, so the lock must stay alive and in place
  // for as long as the options that hold the function are used.
  MoveFunc move() {
    return [this](const std::string& from, const std::string& to) -> Error {
      // Recorded before the lock is looked at, so refused moves are in the list too.
      moves.push_back(baseName(from) + " -> " + baseName(to));
      // Only the source side is checked: moving the locked file away is refused, while moving
      // another file onto its path is not.
      if (from == locked && failuresLeft > 0) {
        --failuresLeft;
        return Error::make("rename " + from + " " + to +
                               ": The process cannot access the file because it is being used by another process.",
                           ErrorKind::PermissionDenied);
      }
      return platform::replaceFile(from, to);
    };
  }
  // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole string is
  // returned.
  static std::string baseName(const std::string& p) { return p.substr(p.find_last_of("/\\") + 1); }
};

struct Installed {
  // Must stay the first member: members are initialised in the order of declaration, and the two
  // paths below are made from it.
  TempDir dir;
  std::string source = dir.file("staged.exe");
  std::string dest = dir.file("installed.exe");
  Installed() {
    writeAll(source, "new");
    writeAll(dest, "old");
  }
};

ReplaceOptions quick(SimulatedLock* lock = nullptr) {
  ReplaceOptions o;
  // A short delay keeps the tests that run through all four waits quick. Without a lock the move
  // stays at its default.
  o.retryDelay = 10ms;
  if (lock) o.move = lock->move();
  return o;
}

// Four lines for five attempts, since only a wait between two attempts is logged. The final
// error's "after 5 retries" counts the attempts.
const std::vector<std::string> kAllRetries{
    "Retry 1/4: waiting for file lock to release...", "Retry 2/4: waiting for file lock to release...",
    "Retry 3/4: waiting for file lock to release...", "Retry 4/4: waiting for file lock to release..."};

TEST(AtomicReplace, ReplacesAndLeavesNothingAside) {
  Installed f;
  LogLines log;
  ASSERT_TRUE(atomicReplace(f.source, f.dest, quick()).ok());
  EXPECT_EQ(readAll(f.dest), "new");
  EXPECT_FALSE(exists(f.source));
  EXPECT_FALSE(exists(f.dest + ".old"));
  EXPECT_THAT(log.lines(), ElementsAre());
}

TEST(AtomicReplace, MissingDestinationIsMovedIn) {
  TempDir dir;
  const std::string source = dir.file("staged.exe");
  const std::string dest = dir.file("velto-etl.exe");
  writeAll(source, "new");
  SimulatedLock lock{dest, 0};
  ASSERT_TRUE(atomicReplace(source, dest, quick(&lock)).ok());
  EXPECT_EQ(readAll(dest), "new");
  // With no installed file there is nothing to move aside, so the move in is the only one.
  EXPECT_THAT(lock.moves, ElementsAre("staged.exe -> velto-etl.exe"));
}

TEST(AtomicReplace, LeftoverAsideFileIsDeletedFirst) {
  Installed f;
  writeAll(f.dest + ".old", "from an earlier update");
  SimulatedLock lock{f.dest, 0};
  ASSERT_TRUE(atomicReplace(f.source, f.dest, quick(&lock)).ok());
  EXPECT_EQ(readAll(f.dest), "new");
  EXPECT_FALSE(exists(f.dest + ".old"));
  // Getting rid of the leftover adds no move to the list; these are the two of an ordinary
  // replacement.
  EXPECT_THAT(lock.moves, ElementsAre("installed.exe -> installed.exe.old", "staged.exe -> installed.exe"));
}

// The new file cannot be moved in and that is no lock: the old file goes
// back at once, without a retry.
TEST(AtomicReplace, FailedMoveInPutsTheOldFileBack) {
  Installed f;
  // Never written, so the move aside succeeds first and the move in then fails with NotFound.
  const std::string gone = f.dir.file("gone.exe");
  LogLines log;
  Error err = atomicReplace(gone, f.dest, quick());
  EXPECT_EQ(err.message().rfind("failed to move new file: rename " + gone + " " + f.dest + ": ", 0), 0u)
      << err.message();
  EXPECT_TRUE(err.is(ErrorKind::NotFound)) << err.message();
  EXPECT_EQ(readAll(f.dest), "old");
  EXPECT_FALSE(exists(f.dest + ".old"));
  EXPECT_THAT(log.lines(), ElementsAre());
}

// Moved aside, the new file not moved in, and the old one not back either:
// the ".old" file is then the only copy of the installed program. The next
// attempt keeps it, and does not take it for the destination's own.
TEST(AtomicReplace, AsideFileOfAMissingDestinationIsKept) {
  Installed f;
  int moveInFailures = 1 << 30;
  std::vector<std::string> moves;
  ReplaceOptions o = quick();
  // The counter is captured by reference, so setting it to 0 further down lifts the refusal for
  // the same options object.
  o.move = [&](const std::string& from, const std::string& to) -> Error {
    moves.push_back(SimulatedLock::baseName(from) + " -> " + SimulatedLock::baseName(to));
    // Matching on the target blocks both the move in and the move back, while the move aside,
    // which goes to the ".old" name, passes.
    if (to == f.dest && moveInFailures > 0) {
      --moveInFailures;
      return Error::make("rename: Access is denied.", ErrorKind::PermissionDenied);
    }
    return platform::replaceFile(from, to);
  };
  LogLines log;
  Error err = atomicReplace(f.source, f.dest, o);
  EXPECT_EQ(err.message(), "file locked after 5 retries: failed to move new file: rename: Access is denied.");
  EXPECT_FALSE(exists(f.dest));
  EXPECT_EQ(readAll(f.dest + ".old"), "old");
  // The first attempt makes three moves: aside, in (refused) and back (refused). The destination
  // is then missing, so attempts two to five each try only the move in, which gives seven moves in
  // all.
  EXPECT_THAT(moves, ElementsAre("installed.exe -> installed.exe.old", "staged.exe -> installed.exe",
                                 "installed.exe.old -> installed.exe", "staged.exe -> installed.exe",
                                 "staged.exe -> installed.exe", "staged.exe -> installed.exe",
                                 "staged.exe -> installed.exe"));
  // Once the move in works the new file is in place and the old one goes.
  moveInFailures = 0;
  ASSERT_TRUE(atomicReplace(f.source, f.dest, o).ok());
  EXPECT_EQ(readAll(f.dest), "new");
  EXPECT_FALSE(exists(f.dest + ".old"));
}

struct LockCase {
  // Becomes the last part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* what;
  bool sourceLocked;  // a scanner on the staged file; else the running program on the installed one
  int failures;
  // SRC and DEST stand for the two paths, which are known only once the temporary folder exists.
  std::string error;  // empty: success
  std::vector<std::string> log;
};

class AtomicReplaceLocked : public ::testing::TestWithParam<LockCase> {};

TEST_P(AtomicReplaceLocked, RetriesWhileLocked) {
  const LockCase& c = GetParam();
  Installed f;
  SimulatedLock lock{c.sourceLocked ? f.source : f.dest, c.failures};
  LogLines log;
  const auto begin = Clock::now();
  Error err = atomicReplace(f.source, f.dest, quick(&lock));
  const auto took = Clock::now() - begin;
  std::string expected = c.error;
  for (const char* name : {"SRC", "DEST"}) {
    const std::string& path = std::string(name) == "SRC" ? f.source : f.dest;
    // A name can occur more than once: "rename DEST DEST.old" needs two rounds, and the ".old"
    // ending stays behind the inserted path.
    for (auto at = expected.find(name); at != std::string::npos; at = expected.find(name)) {
      expected.replace(at, std::string(name).size(), path);
    }
  }
  EXPECT_EQ(err.message(), expected);
  // The error given after the last attempt still counts as a lock error, although its text has
  // been wrapped.
  EXPECT_EQ(isFileLockError(err), !c.error.empty());
  EXPECT_EQ(log.lines(), c.log);
  // Each logged retry stands for one wait of 10ms, so four lines mean at least 40ms. There is no
  // upper bound, so a slow machine cannot fail the test.
  EXPECT_GE(took, 10ms * static_cast<int>(c.log.size()));
  // The old file is in place after a failure, the new one after success;
  // either way nothing is left aside.
  EXPECT_EQ(readAll(f.dest), c.error.empty() ? "new" : "old");
  // A failed replacement leaves the staged file where it was, so it can be tried again; success
  // uses it up.
  EXPECT_EQ(exists(f.source), !c.error.empty());
  EXPECT_FALSE(exists(f.dest + ".old"));
}

const std::string kLockText = ": The process cannot access the file because it is being used by another process.";

// A count of 1 << 30 outlasts every attempt. With 2 failures, attempts one and two are refused and
// the third succeeds, leaving two log lines; with 4 the fifth and last succeeds after all four. A
// locked destination already stops the move aside, while a locked staged file lets that pass and
// fails the move in, hence the different error texts.
INSTANTIATE_TEST_SUITE_P(
    Cases, AtomicReplaceLocked,
    ::testing::Values(
        LockCase{"HeldThroughout", false, 1 << 30,
                 "file locked after 5 retries: failed to backup existing file: rename DEST DEST.old" + kLockText,
                 kAllRetries},
        LockCase{"StagedFileHeld", true, 1 << 30,
                 "file locked after 5 retries: failed to move new file: rename SRC DEST" + kLockText, kAllRetries},
        LockCase{"ReleasedAfterTwoAttempts", false, 2, "",
                 {kAllRetries[0], kAllRetries[1]}},
        LockCase{"ReleasedBeforeTheLastAttempt", true, 4, "", kAllRetries}),
    [](const auto& p) { return std::string(p.param.what); });

// The copy shrinks the destination from 500000 bytes to 300003. Without truncation the old tail of
// 'o' would remain, and the "end" marker shows that the last bytes were written.
TEST(CopyFile, TruncatesAnExistingLongerFile) {
  TempDir dir;
  const std::string source = dir.file("backup.exe");
  const std::string dest = dir.file("installed.exe");
  const std::string content(300000, 'x');
  writeAll(source, content + "end");
  writeAll(dest, std::string(500000, 'o'));
  ASSERT_TRUE(copyFile(source, dest).ok());
  EXPECT_EQ(readAll(dest), content + "end");
  EXPECT_EQ(readAll(source), content + "end");
}

TEST(CopyFile, ErrorsAreTheSystemsUnchanged) {
  TempDir dir;
  const std::string missing = dir.file("missing.exe");
  const std::string dest = dir.file("dest.exe");
  Error err = copyFile(missing, dest);
  EXPECT_TRUE(err.is(ErrorKind::NotFound));
  EXPECT_EQ(err.message().rfind("open " + missing + ": ", 0), 0u) << err.message();
  // The source has to be opened before the destination is created, or a failed copy would leave an
  // empty file behind.
  EXPECT_FALSE(exists(dest));

  const std::string source = dir.file("source.exe");
  writeAll(source, "x");
  // The parent folder does not exist and copyFile does not create it, so this time opening the
  // destination fails and its path is the one in the message.
  const std::string nowhere = dir.file("no-such-folder/dest.exe");
  err = copyFile(source, nowhere);
  EXPECT_EQ(err.message().rfind("open " + nowhere + ": ", 0), 0u) << err.message();
}

}  // namespace
}  // namespace velto::install

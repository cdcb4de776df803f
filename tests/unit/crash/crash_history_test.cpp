/*
 * Checks how service starts are recorded, how a crash loop is recognised and how the earlier
 * executable is put back. recordStartup loads the history, drops starts outside a five minute
 * window, adds the present one, saves the file and returns whether at least three starts followed
 * a recent update. recordUpdateForCrashDetection stores the update time and the backup path that
 * performCrashLoopRollback reads later. The fixtures supply the clock, service control and file
 * operations through CrashOptions, so the tests run in a temporary folder and compare the recorded
 * calls and log lines.
 */
#include "crash/crash_history.h"
#include "install/names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/zone_guard.h"
#include "platform/temp_dir.h"

namespace velto {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::exists;
using testing::readAll;
using testing::writeAll;

// 2025-01-31T14:05:09.1234567+01:00
const Instant kNow = Instant::atOffset(1738328709, 123456700, 3600);

// Holds the options under test and everything their callbacks record or return. The callbacks
// capture this and read the members when they are called, so a test can change now or an error
// after defaults() has run.
class CrashTest : public ::testing::Test {
 public:
  CrashTest() : zone_("CET-1CEST,M3.5.0,M10.5.0/3") {
    // Cuts off the 20 character time prefix and the final line feed. "2025/01/31 14:05:09 abc\n"
    // has 24 characters, and 24 - 21 leaves the 3 of "abc".
    log::setSink([this](std::string_view l) { lines.emplace_back(l.substr(20, l.size() - 21)); });
    defaults();
  }
  // The sink writes into lines, so it has to go before the members are destroyed.
  ~CrashTest() override { log::setSink({}); }

  // Puts the options, records and errors back to their starting state. It leaves now and the files
  // on disk alone; RollbackTest::arrange calls it again for each table case and resets the files
  // itself.
  void defaults() {
    opts = CrashOptions{};
    lines.clear();
    calls.clear();
    stopError = startError = copyError = Error();
    opts.historyPath = dir.file("data/crash-history.json");
    opts.now = [this] { return now; };
    opts.executablePath = [this]() -> Result<std::string> { return dir.file("velto-etl-service"); };
    opts.serviceName = [] { return std::string("VeltoETL-Test"); };
    opts.isServiceProcess = [] { return false; };
    // The time limit is recorded in whole seconds, so a call reads "stop VeltoETL-Test 30".
    opts.ops.stopService = [this](const std::string& name, Clock::duration limit) {
      calls.push_back("stop " + name + " " + std::to_string(std::chrono::duration_cast<seconds>(limit).count()));
      return stopError;
    };
    opts.ops.startService = [this](const std::string& name, Clock::duration limit) {
      calls.push_back("start " + name + " " + std::to_string(std::chrono::duration_cast<seconds>(limit).count()));
      return startError;
    };
    opts.ops.copy = [this](const std::string& from, const std::string& to) {
      // The call is recorded before the error is looked at, so a failed copy still shows up in
      // calls.
      calls.push_back("copy " + rel(from) + " " + rel(to));
      if (copyError) return copyError;
      std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
      return Error();
    };
    opts.ops.replace = [this](const std::string& from, const std::string& to) {
      calls.push_back("replace " + rel(from) + " " + rel(to));
      // The present file is moved aside first and stays behind with the ending .old, which
      // arrange() removes for the next case.
      std::filesystem::rename(to, to + ".old");
      std::filesystem::rename(from, to);
      return Error();
    };
  }

  // Paths relative to the temporary folder keep the expected calls free of its changing name.
  std::string rel(const std::string& p) const { return std::filesystem::relative(p, dir.path()).string(); }
  std::string history() const { return readAll(opts.historyPath); }
  void writeHistory(const std::string& text) {
    std::filesystem::create_directories(dir.file("data"));
    writeAll(opts.historyPath, text);
  }
  // Times are given as distances back from now, so a negative one lies ahead: -minutes(60) is an
  // hour after now. Without updateAgo the update time stays zero, which means no update was
  // recorded.
  void writeHistory(const std::vector<nanoseconds>& startsAgo, std::optional<nanoseconds> updateAgo,
                    const std::string& backup = "") {
    CrashHistory h;
    // An unset list would be written as null; this makes it an empty list even when startsAgo has
    // no entries.
    h.StartTimes.emplace();
    for (auto ago : startsAgo) h.StartTimes->push_back(now.add(-ago));
    if (updateAgo) h.LastUpdateTime = now.add(-*updateAgo);
    h.BackupPath = backup;
    auto text = encodeCrashHistory(h);
    // On failure this returns from the helper only, and the calling test goes on.
    ASSERT_TRUE(text);
    writeHistory(*text);
  }

  // Declared first and so destroyed last: the old time zone comes back after the other members are
  // gone.
  testing::ZoneGuard zone_;
  testing::TempDir dir;
  CrashOptions opts;
  Instant now = kNow;
  std::vector<std::string> lines;
  std::vector<std::string> calls;
  // An empty Error means success, so the service and file operations succeed unless a test sets
  // one of these.
  Error stopError, startError, copyError;
};

TEST_F(CrashTest, FirstStartWritesTheExactFile) {
  // False means that no loop was found, not that recording failed; a failure would show in lines.
  EXPECT_FALSE(recordStartup(opts));
  EXPECT_TRUE(lines.empty());
  // The whole text is compared: there is no line feed at the end, a missing update is written as
  // the zero time of year 1, and an empty backup path leaves its key out.
  EXPECT_EQ(history(),
            "{\n"
            "  \"start_times\": [\n"
            "    \"2025-01-31T14:05:09.1234567+01:00\"\n"
            "  ],\n"
            "  \"last_update_time\": \"0001-01-01T00:00:00Z\"\n"
            "}");
#ifndef _WIN32
  // Folder and file must be open to their owner only, 0700 and 0600.
  EXPECT_EQ(std::filesystem::status(dir.file("data")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(opts.historyPath).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
}

// A loop needs three starts inside the window, counting the present one, all of them after an
// update that is itself inside the window. With the update 120 seconds ago, starts 90 and 60
// seconds ago and now make a loop. Starts 4 and 3 minutes ago are kept as well, but only the
// present one follows the update, so there is none.
TEST_F(CrashTest, DecidesFromTheStartsAndTheUpdateInsideTheWindow) {
  const nanoseconds window = minutes(5);
  struct Case {
    const char* name;
    std::vector<nanoseconds> startsAgo;
    std::optional<nanoseconds> updateAgo;
    bool loop;
    // The exact lines expected, none for an empty list; kept below is the number of starts saved,
    // the present one included.
    std::vector<std::string> log;
    std::size_t kept;
  };
  const std::string loopLine =
      "WARNING: Crash loop detected! 3 restarts within 5m0s after update at 2025-01-31 14:03:09.1234567 +0100 CET";
  const std::string noUpdateLine = "Warning: Multiple restarts detected but no update history, cannot rollback";
  const std::string oldUpdateLine = "Warning: Multiple restarts detected but no recent update, skipping rollback";
  // The window's far edge is exclusive: a start exactly 5 minutes ago is dropped and one a
  // nanosecond later is kept. An update on the edge likewise no longer counts as recent.
  const Case cases[] = {
      {"two starts, no update ever", {minutes(2), minutes(1)}, std::nullopt, false, {noUpdateLine}, 3},
      {"update ten minutes ago", {minutes(2), minutes(1)}, minutes(10), false, {oldUpdateLine}, 3},
      {"update exactly at the window's edge", {minutes(2), minutes(1)}, window, false, {oldUpdateLine}, 3},
      {"third start after an update two minutes ago", {seconds(90), minutes(1)}, minutes(2), true, {loopLine}, 3},
      {"second start after an update", {minutes(1)}, minutes(2), false, {}, 2},
      {"older starts drop out", {minutes(20), minutes(6), minutes(1)}, minutes(2), false, {}, 2},
      {"a start exactly five minutes ago is dropped", {window, minutes(1)}, std::nullopt, false, {}, 2},
      {"one a nanosecond later is kept", {window - nanoseconds(1), minutes(1)}, std::nullopt, false, {noUpdateLine}, 3},
      // The old version restarting before the update is not the new one
      // crash-looping: its first start after the update is no loop.
      {"restarts before the update do not count", {minutes(4), minutes(3)}, minutes(2), false, {}, 3},
      {"two of three after the update", {minutes(4), minutes(1)}, minutes(2), false, {}, 3},
      // Clocks set back: what was read an hour ahead is not recent.
      {"an update recorded an hour ahead", {minutes(1), seconds(30)}, -minutes(60), false, {oldUpdateLine}, 3},
      {"starts recorded ahead are dropped", {-minutes(60), -minutes(59), minutes(1)}, minutes(2), false, {}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    // Overwrites what the case before saved, so the cases do not depend on their order.
    writeHistory(c.startsAgo, c.updateAgo);
    EXPECT_EQ(recordStartup(opts), c.loop);
    EXPECT_EQ(lines, c.log);
    auto saved = loadCrashHistory(opts.historyPath);
    ASSERT_TRUE(saved);
    ASSERT_TRUE(saved->StartTimes);
    ASSERT_EQ(saved->StartTimes->size(), c.kept);
    EXPECT_TRUE(saved->StartTimes->back().sameMoment(now));  // the latest start last
  }
}

// Ten seconds on, the starts lie 130, 70, 10 and 0 seconds back, all inside the window, which
// makes the 4 saved ones. The backup path has to survive each save, since the rollback takes it
// from the file.
TEST_F(CrashTest, TheLoopIsFoundAgainAtEveryStartUntilARollback) {
  writeHistory({minutes(2), minutes(1)}, minutes(3), dir.file("backup"));
  EXPECT_TRUE(recordStartup(opts));
  now = now.add(seconds(10));
  EXPECT_TRUE(recordStartup(opts));
  auto saved = loadCrashHistory(opts.historyPath);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->StartTimes->size(), 4u);
  EXPECT_EQ(saved->BackupPath, dir.file("backup"));
}

// A history that cannot be parsed must not keep the service from starting. It costs one warning,
// and the saved file then holds only the present start. The cases are broken syntax, a wrong type
// for the list and a time that is not a string.
TEST_F(CrashTest, ACorruptFileIsReplacedByAFreshHistory) {
  const struct {
    const char* text;
    const char* warning;
  } cases[] = {
      {"{not json", "Warning: could not load crash history: failed to parse crash history: invalid character 'n' "
                    "looking for beginning of object key string"},
      {R"({"start_times": "x"})", "Warning: could not load crash history: failed to parse crash history: json: cannot "
                                  "unmarshal string into Go struct field CrashHistory.start_times of type []time.Time"},
      {R"({"last_update_time": 5})",
       "Warning: could not load crash history: failed to parse crash history: Time.UnmarshalJSON: input is not a JSON "
       "string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    lines.clear();
    writeHistory(c.text);
    EXPECT_FALSE(recordStartup(opts));
    EXPECT_EQ(lines, std::vector<std::string>{c.warning});
    auto saved = loadCrashHistory(opts.historyPath);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->StartTimes->size(), 1u);
    EXPECT_TRUE(saved->LastUpdateTime.isZero());
  }
}

TEST_F(CrashTest, ReadingIgnoresLetterCaseAndUnknownKeysAndKeepsOffsets) {
  // Both times name the same moment, about a minute before now, so both stay inside the window and
  // are written back.
  writeHistory(R"({"START_TIMES":["2025-01-31T13:04:09Z","2025-01-31T08:04:09-05:00"],"Backup_Path":"b","x":1})");
  auto h = loadCrashHistory(opts.historyPath);
  ASSERT_TRUE(h);
  ASSERT_EQ(h->StartTimes->size(), 2u);
  EXPECT_EQ(h->BackupPath, "b");
  EXPECT_TRUE(h->LastUpdateTime.isZero());
  // Each time is written again with the offset it was read with.
  EXPECT_FALSE(recordStartup(opts));
  EXPECT_NE(history().find("\"2025-01-31T13:04:09Z\",\n    \"2025-01-31T08:04:09-05:00\",\n"), std::string::npos)
      << history();
  // The closing brace right after the backup path shows that the unknown key was not written
  // behind it.
  EXPECT_NE(history().find("\"backup_path\": \"b\"\n}"), std::string::npos) << history();
}

TEST_F(CrashTest, RecordingAnUpdateWithoutHistoryWritesANullStartList) {
  // The function returns an Error, so ASSERT_FALSE stands for success here. The path is stored as
  // given, without the file having to exist; the rollback is where it gets checked.
  ASSERT_FALSE(recordUpdateForCrashDetection("C:\\ProgramData\\velto-etl\\backup\\velto-etl-service-20250131-140509.exe",
                                             opts));
  EXPECT_EQ(history(),
            "{\n"
            "  \"start_times\": null,\n"
            "  \"last_update_time\": \"2025-01-31T14:05:09.1234567+01:00\",\n"
            "  \"backup_path\": \"C:\\\\ProgramData\\\\velto-etl\\\\backup\\\\velto-etl-service-20250131-140509.exe\"\n"
            "}");
  // The starts stay as they were; an empty list stays an empty list.
  writeHistory(R"({"start_times":[],"last_update_time":"0001-01-01T00:00:00Z"})");
  ASSERT_FALSE(recordUpdateForCrashDetection("b", opts));
  EXPECT_NE(history().find("\"start_times\": [],"), std::string::npos) << history();
  // An unreadable history is silently started afresh.
  writeHistory("garbage");
  ASSERT_FALSE(recordUpdateForCrashDetection("b", opts));
  EXPECT_NE(history().find("\"start_times\": null,"), std::string::npos) << history();
  EXPECT_TRUE(lines.empty());
}

// With a plain file named data, reading below it and creating the folder both fail. recordStartup
// turns both into warnings and still returns, while recordUpdateForCrashDetection hands the error
// to its caller.
TEST_F(CrashTest, ASaveThatCannotCreateTheFolderIsReported) {
  writeAll(dir.file("data"), "a file where the folder belongs");
  EXPECT_FALSE(recordStartup(opts));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Warning: could not load crash history: failed to read crash history: open " +
                          opts.historyPath + ": not a directory");
  EXPECT_EQ(lines[1], "Warning: could not save crash history: failed to create directory: mkdir " + dir.file("data") +
                          ": not a directory");
  Error e = recordUpdateForCrashDetection("b", opts);
  // rfind with position 0 matches only at the start of the message.
  EXPECT_EQ(e.message().rfind("failed to create directory: ", 0), 0u) << e.message();
}

// A path the rollback accepts: a name with a time stamp and the platform's executable ending, in
// the backup folder beside the history file.
const std::string kBackup = "data/backup/velto-etl-service-20250131-140000" + std::string(install::kExeSuffix);

// Adds an installed executable, a backup and a history that points to it. The contents "new" and
// "old" tell later which of the two is in place.
class RollbackTest : public CrashTest {
 public:
  RollbackTest() { arrange(); }
  // Runs once for each test and again before each table case, so it also has to clear away what an
  // earlier case left.
  void arrange() {
    defaults();
    std::filesystem::remove(dir.file("velto-etl-service.old"));
    writeAll(dir.file("velto-etl-service"), "new");
    std::filesystem::create_directories(dir.file("data/backup"));
    std::filesystem::remove(dir.file(kBackup));  // a link an earlier case planted
    writeAll(dir.file(kBackup), "old");
    writeHistory({minutes(2), minutes(1)}, minutes(3), dir.file(kBackup));
  }
};

// The service is stopped before its file is touched. The backup is first copied under another name
// beside the executable and only then swapped in, so a failed copy leaves the installed file
// whole.
TEST_F(RollbackTest, RestoresTheBackupBesideTheRunningFileAndRestartsTheService) {
  ASSERT_FALSE(performCrashLoopRollback(opts));
  const std::vector<std::string> want = {
      "stop VeltoETL-Test 30",
      "copy " + kBackup + " velto-etl-service.rollback",
      "replace velto-etl-service.rollback velto-etl-service",
      "start VeltoETL-Test 30",
  };
  EXPECT_EQ(calls, want);
  EXPECT_EQ(readAll(dir.file("velto-etl-service")), "old");
  // With the history gone, the restored executable starts counting afresh and is not taken for a
  // loop at its next start.
  EXPECT_FALSE(exists(opts.historyPath));
  EXPECT_EQ(lines, (std::vector<std::string>{"Performing crash loop rollback from " + dir.file(kBackup) + " to " +
                                                 dir.file("velto-etl-service"),
                                             "Crash loop rollback completed successfully"}));
}

TEST_F(RollbackTest, EndsAtTheFirstFailureWithItsMessage) {
  struct Case {
    const char* name;
    std::function<void(RollbackTest&)> arrange;
    // An empty text stands for the refusal message, which contains the temporary path and is put
    // together in the loop below.
    const char* error;
    // The calls made up to the failure. The refused cases have none: the backup is checked before
    // the service is stopped, so a bad path causes no outage.
    std::vector<std::string> calls;
    bool historyKept;
    const char* content;
  };
  const Case cases[] = {
      {"no backup path", [](RollbackTest& t) { t.writeHistory({}, minutes(1)); }, "no backup path available for rollback",
       {}, true, "new"},
      {"no history at all", [](RollbackTest& t) { std::filesystem::remove(t.opts.historyPath); },
       "no backup path available for rollback", {}, false, "new"},
      {"unreadable history", [](RollbackTest& t) { t.writeHistory("{"); },
       "failed to load crash history: failed to parse crash history: unexpected end of JSON input", {}, true, "new"},
      {"executable path unknown",
       [](RollbackTest& t) { t.opts.executablePath = []() -> Result<std::string> { return Error::make("no /proc"); }; },
       "failed to get executable path: no /proc", {}, true, "new"},
      {"copy fails", [](RollbackTest& t) { t.copyError = Error::make("open backup: permission denied"); },
       "failed to restore backup: open backup: permission denied",
       {"stop VeltoETL-Test 30", "copy " + kBackup + " velto-etl-service.rollback"}, true, "new"},
      // Only a backup the update made may take the service's place.
      {"a file outside the backup folder",
       [](RollbackTest& t) {
         // Named like a backup, but one folder above data/backup.
         writeAll(t.dir.file("data/velto-etl-service-20250131-140000"), "planted");
         t.writeHistory({}, minutes(1), t.dir.file("data/velto-etl-service-20250131-140000"));
       },
       "", {}, true, "new"},
      {"a file in the backup folder not named as a backup",
       [](RollbackTest& t) {
         // The right folder, but not the name of a backup.
         writeAll(t.dir.file("data/backup/tool"), "planted");
         t.writeHistory({}, minutes(1), t.dir.file("data/backup/tool"));
       },
       "", {}, true, "new"},
      {"a path climbing out of the backup folder",
       [](RollbackTest& t) {
         // The text begins with the backup folder, yet the two steps up lead to the temporary
         // folder itself, so comparing the beginning of the path would not be enough.
         t.writeHistory({}, minutes(1), t.dir.file("data/backup") + "/../../velto-etl-service-20250131-140000");
       },
       "", {}, true, "new"},
#ifndef _WIN32
      {"a link named as a backup",
       [](RollbackTest& t) {
         // Name and folder are both right here, but following the link would install the content
         // of a file from elsewhere.
         writeAll(t.dir.file("planted"), "planted");
         std::filesystem::remove(t.dir.file(kBackup));
         std::filesystem::create_symlink(t.dir.file("planted"), t.dir.file(kBackup));
       },
       "", {}, true, "new"},
#endif
      {"service does not start", [](RollbackTest& t) { t.startError = Error::make("could not start service: x"); },
       "failed to start service after rollback: could not start service: x",
       {"stop VeltoETL-Test 30", "copy " + kBackup + " velto-etl-service.rollback",
        "replace velto-etl-service.rollback velto-etl-service", "start VeltoETL-Test 30"},
       false, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The common state comes first, then the case's own change to it; the other way round the
    // change would be overwritten.
    arrange();
    c.arrange(*this);
    Error e = performCrashLoopRollback(opts);
    if (*c.error) {
      EXPECT_EQ(e.message(), c.error);
    } else {
      // The refusal names the path as the history holds it, so it is read back from the file,
      // which these cases keep.
      const auto h = loadCrashHistory(opts.historyPath);
      ASSERT_TRUE(h);
      EXPECT_EQ(e.message(), "refusing to restore " + h->BackupPath + ": not a service backup in " +
                                 dir.file("data/backup"));
    }
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(exists(opts.historyPath), c.historyKept);
    EXPECT_EQ(readAll(dir.file("velto-etl-service")), c.content);
    // No case may leave the intermediate copy beside the executable.
    EXPECT_FALSE(exists(dir.file("velto-etl-service.rollback")));
  }
}

// A service that is missing or will not stop does not hold up the rollback: the file is still
// replaced and the history cleared.
TEST_F(RollbackTest, AFailedStopIsAWarning) {
  stopError = Error::make("could not open service: The specified service does not exist as an installed service.");
  ASSERT_FALSE(performCrashLoopRollback(opts));
  EXPECT_EQ(lines.at(1),
            "Warning: failed to stop service for rollback: could not open service: The specified service does not "
            "exist as an installed service.");
  EXPECT_EQ(lines.back(), "Crash loop rollback completed successfully");
  EXPECT_EQ(readAll(dir.file("velto-etl-service")), "old");
  EXPECT_FALSE(exists(opts.historyPath));
}

// Stopping the service from inside would end the very process that is doing the rollback. So calls
// holds neither a stop nor a start, and the restored file takes effect when the process exits.
TEST_F(RollbackTest, TheServiceItselfLeavesItsRestartToTheServiceManager) {
  opts.isServiceProcess = [] { return true; };
  ASSERT_FALSE(performCrashLoopRollback(opts));
  EXPECT_EQ(calls, (std::vector<std::string>{"copy " + kBackup + " velto-etl-service.rollback",
                                             "replace velto-etl-service.rollback velto-etl-service"}));
  EXPECT_EQ(lines.at(1),
            "Service VeltoETL-Test runs in this process: it restarts with the restored executable when this process "
            "exits");
  EXPECT_EQ(readAll(dir.file("velto-etl-service")), "old");
}

TEST_F(CrashTest, ClearingAMissingHistoryIsSuccess) {
  // At this point not even the data folder exists, and the empty Error still reports success.
  EXPECT_FALSE(clearCrashHistory(opts.historyPath));
  writeHistory("{}");
  EXPECT_FALSE(clearCrashHistory(opts.historyPath));
  EXPECT_FALSE(exists(opts.historyPath));
}

}  // namespace
}  // namespace velto

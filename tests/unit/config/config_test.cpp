/*
 * Exercises loading, parsing and validating the YAML configuration against real files in throwaway
 * directories. Most cases write a file, hand loadConfig an ordered list of candidate paths and
 * compare either the resulting fields or the exact error text; a few call parseConfig or
 * validateConfig directly to leave the other stages out. The later tests turn to choosing a
 * candidate: what counts as missing, what stops the search, and how unreadableConfig reports a
 * path that exists but cannot be read. Ownership and permission cases depend on whether the tests
 * run as root, so parts of them are skipped or guarded by the effective user id.
 */
#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace velto {
namespace {

namespace fs = std::filesystem;

// A directory under the system's temporary path that lives as long as the object. The name joins
// the test run's seed with a counter, so two instances in one test, such as exeDir and workDir,
// get separate folders.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / fs::path("velto-config-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" + std::to_string(counter_++));
    // The same name can come up again in a later run, so leftovers from a run that ended without
    // its destructor are cleared before the folder is made.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  // Subfolders in the name are created first, so "elsewhere/config.yaml" works on an empty
  // directory. The stream is a temporary that closes at the end of its statement, so the content
  // is on file before the path is returned.
  std::string write(const std::string& name, const std::string& content) const {
    fs::create_directories((path_ / name).parent_path());
    std::ofstream(path_ / name, std::ios::binary) << content;
    return (path_ / name).string();
  }
  // Builds the path only and creates nothing, which is how tests name a candidate that is meant to
  // be missing.
  std::string path(const std::string& name) const { return (path_ / name).string(); }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// Loads the text as the first of two candidates, the second of which never exists, so the outcome
// can come only from this text. The directory is deleted on return, after the result has been
// built.
Result<Config> loadText(const std::string& yaml) {
  TempDir dir;
  return loadConfig({dir.write("config.yaml", yaml), dir.path("none/config.yaml")});
}

const std::string mysqlURL = "u:p@tcp(localhost:3306)/db";

// The service name comes back with its prefix, which shows that loadConfig runs validation and its
// rewriting as well as parsing. A key nobody knows is ignored even when its value is a list.
TEST(Config, ReadsEveryKey) {
  auto cfg = loadText(
      "token: abc\n"
      "driver: mysql\n"
      "connection_url: \"" + mysqlURL + "\"\n"
      "service_name: Gateway\n"
      "log_to_file: yes\n"
      "use_local_system: On\n"
      "unknown_key: [1, 2]\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->Token, "abc");
  EXPECT_EQ(cfg->Driver, "mysql");
  EXPECT_EQ(cfg->ConnectionURL, mysqlURL);
  EXPECT_EQ(cfg->ServiceName, "VeltoETL-Gateway");
  EXPECT_TRUE(cfg->LogToFile);
  // This field has three states: true, false and not given. An explicit "no" must therefore give a
  // value of false and not an empty optional.
  EXPECT_EQ(cfg->UseLocalSystem, true);
  // Absent, it is not false but unsaid.
  EXPECT_EQ(loadText("driver: pohoda\nconnection_url: x\n")->UseLocalSystem, std::nullopt);
  EXPECT_EQ(loadText("driver: pohoda\nconnection_url: x\nuse_local_system: no\n")->UseLocalSystem, false);
}

// Goes through parseConfig because the text names no driver, which loadConfig would refuse during
// validation.
TEST(Config, Yaml11Booleans) {
  struct Case {
    const char* word;
    bool want;
  };
  const Case cases[] = {
      {"true", true}, {"True", true}, {"TRUE", true}, {"yes", true}, {"Yes", true}, {"YES", true},
      {"on", true},   {"On", true},   {"ON", true},   {"y", true},   {"Y", true},   {"false", false},
      {"False", false}, {"FALSE", false}, {"no", false}, {"No", false}, {"NO", false}, {"off", false},
      {"Off", false}, {"OFF", false}, {"n", false}, {"N", false},
  };
  for (const auto& c : cases) {
    auto cfg = parseConfig(std::string("log_to_file: ") + c.word + "\n");
    ASSERT_TRUE(cfg.ok()) << c.word << ": " << cfg.error().message();
    EXPECT_EQ(cfg->LogToFile, c.want) << c.word;
  }
  // Only the listed spellings count: mixed case such as "tRUE", the digit 1 and a list holding a
  // boolean are errors and do not quietly become false.
  for (const char* bad : {"maybe", "1", "tRUE", "[true]"}) {
    auto cfg = parseConfig(std::string("log_to_file: ") + bad + "\n");
    EXPECT_FALSE(cfg.ok()) << bad;
  }
}

// Broken syntax, a document that is not a map, and a known key holding a map or list all share one
// error prefix. Calling rfind with position 0 matches only at the start of the message.
TEST(Config, ParseFailures) {
  for (const char* text : {"token: [unclosed\n", "just a scalar\n", "- a\n- b\n", "token: {a: 1}\n",
                           "driver: [mysql]\n"}) {
    auto cfg = loadText(text);
    ASSERT_FALSE(cfg.ok()) << text;
    EXPECT_EQ(cfg.error().message().rfind("failed to parse config file: ", 0), 0u) << cfg.error().message();
  }
}

// An unquoted number keeps its spelling as text, and a YAML null reads as an empty string.
TEST(Config, ScalarsOfOtherTypesAreText) {
  auto cfg = parseConfig("token: 12345\ndriver: ~\n");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->Token, "12345");
  EXPECT_EQ(cfg->Driver, "");
}

// Each row gives the whole message, so it also fixes which check speaks first. An empty file
// parses and then fails for its missing driver. Blanks alone count as missing, yet other values
// are not trimmed: " mysql" is refused and leaves two spaces after "got:". Matching is
// case-sensitive, so "Server=x" fails where "server=x" passes.
TEST(Config, Validation) {
  struct Case {
    std::string yaml;
    std::string error;  // empty: valid
  };
  const std::string v = "configuration validation failed: ";
  const Case cases[] = {
      {"", v + "driver is required"},
      {"driver: \"  \"\nconnection_url: x\n", v + "driver is required"},
      {"driver: MySQL\nconnection_url: x\n",
       v + "driver must be one of: mysql, mssql, adodb, pohoda, sqlserver, got: MySQL"},
      {"driver: \" mysql\"\nconnection_url: x\n",
       v + "driver must be one of: mysql, mssql, adodb, pohoda, sqlserver, got:  mysql"},
      {"driver: pohoda\n", v + "connection_url is required"},
      {"driver: pohoda\nconnection_url: \" \t\"\n", v + "connection_url is required"},
      {"driver: pohoda\nconnection_url: C:\\data\n", ""},
      {"driver: adodb\nconnection_url: Data Source=x\n", v + "adodb connection_url must contain 'Provider=' parameter"},
      {"driver: adodb\nconnection_url: Provider=x\n", ""},
      {"driver: mssql\nconnection_url: Server=x;user id=u\n",
       v + "mssql/sqlserver connection_url must contain 'server=' parameter"},
      {"driver: sqlserver\nconnection_url: server=x\n", ""},
      {"driver: mysql\nconnection_url: u:p@unix(/s)/db\n",
       v + "mysql connection_url must contain '@tcp(host:port)' format"},
      {"driver: mysql\nconnection_url: \"" + mysqlURL + "\"\nservice_name: \"a|b/c\"\n",
       v + "service name contains invalid character: /"},
      {"driver: mysql\nconnection_url: \"" + mysqlURL + "\"\nservice_name: \"x\\\\y\"\n",
       v + "service name contains invalid character: \\"},
      {"driver: mysql\nconnection_url: \"" + mysqlURL + "\"\nservice_name: 'a\"b'\n",
       v + "service name contains invalid character: \""},
      // The service name is checked before the connection string.
      {"driver: mysql\nconnection_url: bad\nservice_name: \"a:b\"\n", v + "service name contains invalid character: :"},
  };
  for (const auto& c : cases) {
    auto cfg = loadText(c.yaml);
    if (c.error.empty()) {
      EXPECT_TRUE(cfg.ok()) << c.yaml << " -> " << cfg.error().message();
    } else {
      ASSERT_FALSE(cfg.ok()) << c.yaml;
      EXPECT_EQ(cfg.error().message(), c.error) << c.yaml;
    }
  }
  // A null pointer is answered with an error and is not dereferenced.
  EXPECT_EQ(validateConfig(nullptr).message(), "config cannot be nil");
}

// validateConfig changes the object it is given: it puts the prefix in front unless the name
// already starts with exactly that spelling. "veltoetl-main" thus becomes
// "VeltoETL-veltoetl-main", inner and outer spaces stay, and an empty name stays empty.
TEST(Config, ServiceNamePrefix) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Gateway", "VeltoETL-Gateway"},
      {"VeltoETL-Main", "VeltoETL-Main"},
      {"veltoetl-main", "VeltoETL-veltoetl-main"},
      {" spaced name ", "VeltoETL- spaced name "},
      {"", ""},
  };
  for (const auto& c : cases) {
    // The pohoda driver asks only for a connection string that is not blank, so nothing but the
    // service name is under test here.
    Config cfg{"", "pohoda", "dir", c.in};
    // An Error converts to true when it holds a failure, so false means the config passed.
    ASSERT_FALSE(validateConfig(&cfg)) << c.in;
    EXPECT_EQ(cfg.ServiceName, c.out);
  }
}

TEST(Config, CandidateOrder) {
  TempDir exeDir, workDir;
  const std::string first = exeDir.path("config.yaml");
  const std::string second = workDir.write("config.yaml", "driver: pohoda\nconnection_url: second\n");

  // Missing first candidate: the second is used silently.
  auto cfg = loadConfig({first, second});
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->ConnectionURL, "second");

  // An unreadable first candidate (a directory) falls back too.
  std::filesystem::create_directories(first);
  // Filled beforehand so that the check below proves the call wrote the path it really used.
  std::string read = "stale";
  cfg = loadConfig({first, second}, &read);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->ConnectionURL, "second");
  EXPECT_EQ(read, second);
  // The directory has to go first, or the next write could not create a file under the same name.
  std::filesystem::remove(first);

  // A readable but invalid first candidate wins; the second is not tried.
  exeDir.write("config.yaml", "driver: oracle\n");
  cfg = loadConfig({first, second}, &read);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message().rfind("configuration validation failed: driver must be one of", 0), 0u);
  // The path is reported even though loading failed, so a caller can tell which file was at fault.
  EXPECT_EQ(read, first);

  EXPECT_FALSE(loadConfig({exeDir.path("none.yaml")}, &read).ok());
  // With no file read, the path left by the previous call is cleared.
  EXPECT_EQ(read, "");
}

TEST(Config, ALinkIsFollowedOnlyWhenRootOrThisUserMadeIt) {
  TempDir dir;
  const std::string target = dir.write("elsewhere/config.yaml", "driver: pohoda\nconnection_url: linked\n");
  const std::string link = dir.path("config.yaml");
  // The link belongs to the user running the test, which is the case where it is followed.
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto cfg = loadConfig({link});
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->ConnectionURL, "linked");
  // Made by another user (the service account, in the folder it may write):
  // not followed, and no other place is tried.
  const uid_t other = ::geteuid() == 0 ? 4321 : 0;
  // lchown changes the link itself and not its target, and a group of -1 leaves the group alone.
  // Without root the call fails and the rest is skipped, but the checks above have already run.
  if (::lchown(link.c_str(), other, static_cast<gid_t>(-1)) != 0) GTEST_SKIP() << "changing a link's owner needs root";
  // A valid second candidate is in place, so the error below shows that a refused link ends the
  // search.
  const std::string second = dir.write("work/config.yaml", "driver: pohoda\nconnection_url: second\n");
  cfg = loadConfig({link, second});
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(),
            link + " is a symbolic link made by another user (uid " + std::to_string(other) + "): not followed");
  // That error speaks for itself: no "cannot be read" on top of it.
  EXPECT_FALSE(unreadableConfig({link, second}).has_value());
}

// unreadableConfig passes over missing candidates and reports the first one that exists but cannot
// be read, with a reason.
TEST(Config, UnreadableCandidatesAreToldFromMissingOnes) {
  TempDir dir;
  const std::string missing = dir.path("none/config.yaml");
  const std::string readable = dir.write("ok/config.yaml", "driver: pohoda\nconnection_url: x\n");
  const std::string folder = dir.path("folder/config.yaml");
  std::filesystem::create_directories(folder);
  const std::string fifo = dir.path("fifo/config.yaml");
  std::filesystem::create_directories(dir.path("fifo"));
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    const char* name;
    std::vector<std::string> paths;
    std::string unreadable;  // the path reported, empty for none
    std::string reason;
  } cases[] = {
      {"missing only", {missing, missing}, "", ""},
      {"readable", {missing, readable}, "", ""},
      {"a folder in its place", {missing, folder}, folder, folder + " is not a regular file"},
      {"a FIFO, not waited on", {fifo}, fifo, fifo + " is not a regular file"},
      {"the first of two", {folder, fifo}, folder, folder + " is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto u = unreadableConfig(c.paths);
    ASSERT_EQ(u.has_value(), !c.unreadable.empty());
    // Rows that expect no report end here; the loadConfig check below is for the unreadable ones.
    if (!u) continue;
    EXPECT_EQ(u->path, c.unreadable);
    EXPECT_EQ(u->reason.message(), c.reason);
    EXPECT_FALSE(u->accessDenied);
    // loadConfig itself still says "not found" without a word about it.
    auto cfg = loadConfig(c.paths);
    ASSERT_FALSE(cfg.ok());
    EXPECT_TRUE(cfg.error().message().starts_with("config file not found in any of the following paths: ["));
  }

  // A file kept from this account (not from root, which reads everything).
  const std::string secret = dir.write("secret/config.yaml", "token: t\n");
  ::chmod(secret.c_str(), 0);
  if (::geteuid() != 0) {
    const auto u = unreadableConfig({secret});
    ASSERT_TRUE(u.has_value());
    // Set for a permission failure, whereas a path of the wrong file type leaves it false.
    EXPECT_TRUE(u->accessDenied);
    EXPECT_EQ(u->reason.message(), "open " + secret + ": permission denied");
  }
}

// The same path given twice is listed twice, separated by a space and without merging.
TEST(Config, NotFoundListsBothPaths) {
  auto cfg = loadConfig({"/nonexistent/a/config.yaml", "/nonexistent/a/config.yaml"});
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(),
            "config file not found in any of the following paths: [/nonexistent/a/config.yaml "
            "/nonexistent/a/config.yaml]");
}

// The lookup gives a usable name in every case here: a missing file, a file without a name and a
// file with a refused name all yield the default, while "Shop" is returned with its prefix.
TEST(Config, ServiceNameLookup) {
  TempDir dir;
  EXPECT_EQ(configuredServiceNameFrom({dir.path("missing.yaml")}), "VeltoETL-Gateway");
  dir.write("a.yaml", "driver: pohoda\nconnection_url: d\n");
  EXPECT_EQ(configuredServiceNameFrom({dir.path("a.yaml")}), "VeltoETL-Gateway");
  dir.write("b.yaml", "driver: pohoda\nconnection_url: d\nservice_name: Shop\n");
  EXPECT_EQ(configuredServiceNameFrom({dir.path("b.yaml")}), "VeltoETL-Shop");
  dir.write("c.yaml", "driver: pohoda\nconnection_url: d\nservice_name: \"Sh*p\"\n");
  EXPECT_EQ(configuredServiceNameFrom({dir.path("c.yaml")}), "VeltoETL-Gateway");
}

TEST(Config, CandidatePathsEndInConfigFile) {
  const auto paths = getConfigPaths();
  ASSERT_EQ(paths.size(), 2u);
  for (const auto& p : paths) EXPECT_EQ(std::filesystem::path(p).filename(), "config.yaml");
  // The default location comes first and the working directory second, the order in which
  // loadConfig tries candidates.
  EXPECT_EQ(paths[0], getDefaultConfigPath());
  EXPECT_EQ(paths[1], (std::filesystem::current_path() / "config.yaml").string());
}

}  // namespace
}  // namespace velto

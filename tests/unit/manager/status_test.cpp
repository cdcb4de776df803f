#include "manager/status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cloud/devcloud_fixture.h"
#include "core/build_info.h"

namespace velto::manager {
namespace {

namespace fs = std::filesystem;
namespace svc = platform::service;

// A service manager that knows one service in one state.
class OneService final : public svc::ServiceManager {
 public:
  OneService(std::string name, std::uint32_t state) : name_(std::move(name)), state_(state) {}
  Result<std::unique_ptr<svc::ServiceHandle>> openService(const std::string& name) override {
    if (name != name_) return Error::make("Unit " + name + ".service not found.", ErrorKind::NotFound);
    struct Handle final : svc::ServiceHandle {
      std::uint32_t state;
      explicit Handle(std::uint32_t s) : state(s) {}
      Result<std::uint32_t> queryState() override { return state; }
      Error stop() override { return Error::make("not here"); }
      Error start() override { return Error::make("not here"); }
    };
    return std::unique_ptr<svc::ServiceHandle>(std::make_unique<Handle>(state_));
  }

 private:
  std::string name_;
  std::uint32_t state_;
};

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::makeTempDir("velto-status"); }
  void TearDown() override { fs::remove_all(dir_); }

  StatusOptions options(const std::string& service, std::uint32_t state) {
    StatusOptions o;
    o.configPaths = {(dir_ / "config.yaml").string()};
    o.logPath = (dir_ / "service.log").string();
    o.logLines = 3;
    o.connect = [service, state]() -> Result<std::unique_ptr<svc::ServiceManager>> {
      return std::unique_ptr<svc::ServiceManager>(std::make_unique<OneService>(service, state));
    };
    return o;
  }

  fs::path dir_;
};

TEST_F(StatusTest, ServiceVersionAndTheEndOfTheLog) {
  std::ofstream(dir_ / "config.yaml") << "token: s3cret-token\ndriver: pohoda\nconnection_url: x\n"
                                         "service_name: Shop\nlog_to_file: true\n";
  std::ofstream(dir_ / "service.log") << "line 1\nline 2\nline 3 with s3cret-token\nline 4\n";
  const StatusReport r = gatherStatus(options("VeltoETL-Shop", svc::StateRunning));
  EXPECT_TRUE(r.running);
  EXPECT_EQ(r.text, fmt::format("service   VeltoETL-Shop: running\n"
                                "version   {} (built {})\n"
                                "config    {}\n"
                                "log       last 3 lines of {}:\n"
                                "  line 2\n"
                                "  line 3 with ***\n"
                                "  line 4\n",
                                build::Version, build::BuildTime, (dir_ / "config.yaml").string(),
                                (dir_ / "service.log").string()));
}

TEST_F(StatusTest, StoppedNotInstalledAndNoConfiguration) {
  std::ofstream(dir_ / "config.yaml") << "driver: pohoda\nconnection_url: x\n";
  StatusReport r = gatherStatus(options("VeltoETL-Gateway", svc::StateStopped));
  EXPECT_FALSE(r.running);
  EXPECT_TRUE(r.text.starts_with("service   VeltoETL-Gateway: stopped\n")) << r.text;
  EXPECT_NE(r.text.find("log       to standard error"), std::string::npos) << r.text;

  r = gatherStatus(options("VeltoETL-Other", svc::StateRunning));
  EXPECT_FALSE(r.running);
  EXPECT_TRUE(r.text.starts_with("service   VeltoETL-Gateway: not installed (velto-etl install registers it)\n"))
      << r.text;

  // Without a configuration the default name is asked for.
  fs::remove(dir_ / "config.yaml");
  r = gatherStatus(options("VeltoETL-Gateway", svc::StateStartPending));
  EXPECT_TRUE(r.text.starts_with("service   VeltoETL-Gateway: starting\n")) << r.text;
  EXPECT_NE(r.text.find("config    config file not found in any of the following paths: ["), std::string::npos)
      << r.text;
}

TEST(LastLines, ReadsOnlyTheEndAndDropsACutLine) {
  const fs::path dir = testing::makeTempDir("velto-tail");
  const std::string path = (dir / "service.log").string();
  {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 20000; ++i) out << "2026/12/15 10:00:00 line " << i << "\r\n";
  }
  auto lines = lastLines(path, 2);
  ASSERT_TRUE(lines.ok());
  EXPECT_EQ(*lines, (std::vector<std::string>{"2026/12/15 10:00:00 line 19998", "2026/12/15 10:00:00 line 19999"}));
  // More lines asked for than the end holds: whole lines only.
  lines = lastLines(path, 100000);
  ASSERT_TRUE(lines.ok());
  EXPECT_LT(lines->size(), 20000u);
  EXPECT_TRUE(lines->front().starts_with("2026/12/15 10:00:00 line ")) << lines->front();
  EXPECT_EQ(lines->back(), "2026/12/15 10:00:00 line 19999");

  std::ofstream(path, std::ios::trunc) << "no line feed at the end";
  EXPECT_EQ(lastLines(path, 5).value(), std::vector<std::string>{"no line feed at the end"});
  EXPECT_TRUE(lastLines((dir / "none.log").string(), 5).error().is(ErrorKind::NotFound));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velto::manager

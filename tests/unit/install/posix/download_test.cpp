// Downloads from the dev cloud's update server over HTTPS.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../log_lines.h"
#include "cloud/devcloud_fixture.h"
#include "core/strings.h"
#include "install/files.h"
#include "platform/files.h"
#include "platform/temp_dir.h"

namespace velto::install {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::DevCloud;
using testing::LogLines;
using testing::ScopedEnv;
using testing::TempDir;
using testing::exists;
using testing::readAll;
using testing::writeAll;

// Runs the downloader against a local HTTPS server and checks error texts, retry log lines,
// request counts and what is left on disk. The fixture publishes a small release file from one
// temporary folder, hashes it, and gives each test a destination in a second folder. Tests then
// call downloadWithVerification, which makes up to three attempts, or downloadFile for a single
// one. The shared server is reset before each test, because the expected request counts start from
// zero.
constexpr auto kDelay = 20ms;
const std::string kRelease = "release build 0.2.0\n";

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset comes before setConfig, so that the folder set next is what the server serves during
    // the test.
    cloud_.reset();
    cloud_.setConfig({{"updates_dir", updates_.path()}});
    writeAll(updates_.file("velto-etl-service"), kRelease);
    auto hash = calculateFileHash(updates_.file("velto-etl-service"));
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with an unset
    // hash_.
    ASSERT_TRUE(hash.ok());
    hash_ = *hash;
  }

  std::string url(const std::string& name) const { return cloud_.httpsOrigin() + "/files/" + name; }
  // The path filter keeps requests to other parts of the dev cloud out of the counts.
  nlohmann::json fileRequests() { return cloud_.requests("?path=/files/*"); }

  // Shortens only the pause between attempts; the number of attempts stays at its default, which
  // the expected messages put at 3.
  DownloadOptions quick() const {
    DownloadOptions o;
    o.retryDelay = kDelay;
    return o;
  }

  DevCloud& cloud_ = DevCloud::instance();
  // Makes the client accept the dev cloud's CA. Members are initialised in order of declaration,
  // so this must stay below cloud_.
  ScopedEnv ca_{"SSL_CERT_FILE", cloud_.caFile().c_str()};
  TempDir updates_;
  TempDir staging_;
  // Only a path: no file exists here until a test or a download writes one. It must stay below
  // staging_, which it is built from.
  std::string dest_ = staging_.file("velto-etl-service");
  std::string hash_;
};

TEST_F(Download, VerifiedFileReplacesAnEarlierOne) {
  writeAll(dest_, "left by an earlier run");
  LogLines log;
  // A fixed umask makes the mode checked below independent of the environment. It is restored
  // before the first ASSERT, which could leave the test early.
  const mode_t old = ::umask(022);
  Error err = downloadWithVerification(url("velto-etl-service"), dest_, hash_, quick());
  ::umask(old);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(readAll(dest_), kRelease);
  EXPECT_FALSE(exists(dest_ + ".tmp"));
  // A first attempt that succeeds logs nothing.
  EXPECT_THAT(log.lines(), ElementsAre());
  struct stat st {};
  ASSERT_EQ(::stat(dest_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);  // a program, ready to be installed
  // One plain GET, without credentials.
  const auto reqs = fileRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  for (const auto& h : reqs[0]["headers"]) EXPECT_NE(toLowerAscii(h[0].get<std::string>()), "authorization");
}

TEST_F(Download, UpperCaseDigestMatches) {
  std::string upper = hash_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A digest made of digits only would not change in upper case, and the test would prove nothing.
  ASSERT_NE(upper, hash_);
  Error err = downloadWithVerification(url("velto-etl-service"), dest_, upper, quick());
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(readAll(dest_), kRelease);
}

TEST_F(Download, EmptyDigestIsRefusedBeforeAnyRequest) {
  writeAll(dest_, "installed");
  LogLines log;
  Error err = downloadWithVerification(url("velto-etl-service"), dest_, "", quick());
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(fileRequests().size(), 0u);
  EXPECT_THAT(log.lines(), ElementsAre());
  // The refusal also comes before the destination is touched, so the earlier file survives.
  EXPECT_EQ(readAll(dest_), "installed");
  EXPECT_FALSE(exists(dest_ + ".tmp"));
}

TEST_F(Download, NotFoundOnEveryAttempt) {
  writeAll(dest_, "installed");
  LogLines log;
  const auto begin = Clock::now();
  Error err = downloadWithVerification(url("missing"), dest_, hash_, quick());
  // Three attempts have two pauses between them, so at 20 ms each at least 40 ms must pass.
  EXPECT_GE(Clock::now() - begin, 2 * kDelay);
  EXPECT_EQ(err.message(), "download failed after 3 retries: download failed with status: 404");
  // Only repeats are logged, so the numbering begins at attempt 2.
  EXPECT_THAT(log.lines(), ElementsAre("Retrying download (attempt 2/3)...", "Retrying download (attempt 3/3)..."));
  EXPECT_EQ(fileRequests().size(), 3u);
  EXPECT_FALSE(exists(dest_ + ".tmp"));
  EXPECT_EQ(readAll(dest_), "installed");
}

TEST_F(Download, MismatchOnEveryAttempt) {
  const std::string expected = std::string(64, 'a');
  LogLines log;
  Error err = downloadWithVerification(url("velto-etl-service"), dest_, expected, quick());
  // The error names both digests, the wanted one first, and hash_ shows that the body itself
  // arrived intact.
  EXPECT_EQ(err.message(), "download failed after 3 retries: hash mismatch: expected " + expected + ", got " + hash_);
  EXPECT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(fileRequests().size(), 3u);
  EXPECT_FALSE(exists(dest_ + ".tmp"));
  // Nothing was at dest_ beforehand, so a file here would be an unverified one.
  EXPECT_FALSE(exists(dest_));
}

// A failed first attempt (a server error, then a corrupted body) is followed
// by a good second one: success, and nothing left but the verified file.
TEST_F(Download, SucceedsOnTheSecondAttempt) {
  // With "times" at 1 a fault answers one request only, and the second attempt gets the real file.
  const nlohmann::json faults[] = {
      {{"path", "/files/velto-etl-service"}, {"status", 503}, {"times", 1}},
      {{"path", "/files/velto-etl-service"}, {"status", 200}, {"body", "truncated"}, {"times", 1}},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.dump());
    // Each case starts from a clean server, so the count of 2 below is one failed request and one
    // good one.
    cloud_.reset();
    cloud_.setConfig({{"updates_dir", updates_.path()}});
    cloud_.addFault(fault);
    (void)platform::removeFile(dest_);
    // Created inside the loop so that each case sees only its own retry line.
    LogLines log;
    Error err = downloadWithVerification(url("velto-etl-service"), dest_, hash_, quick());
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_THAT(log.lines(), ElementsAre("Retrying download (attempt 2/3)..."));
    EXPECT_EQ(readAll(dest_), kRelease);
    EXPECT_FALSE(exists(dest_ + ".tmp"));
    EXPECT_EQ(fileRequests().size(), 2u);
  }
}

TEST_F(Download, TemporaryFileThatCannotBeCreated) {
  // The parent folder does not exist, so opening the ".tmp" file fails; that local error is
  // retried like a network one.
  const std::string dest = staging_.file("no-such-folder/velto-etl-service");
  LogLines log;
  Error err = downloadWithVerification(url("velto-etl-service"), dest, hash_, quick());
  EXPECT_EQ(err.message(), "download failed after 3 retries: failed to create file: open " + dest +
                               ".tmp: no such file or directory");
}

// Redirects are followed (the digest is what is trusted), relative and
// absolute ones alike, but not for ever.
TEST_F(Download, FollowsRedirects) {
  // The chain is latest, stable, then the release file: a relative Location followed by an
  // absolute one, three requests in all.
  cloud_.addFault({{"path", "/files/latest"}, {"status", 302}, {"headers", {{"Location", "/files/stable"}}}});
  cloud_.addFault({{"path", "/files/stable"},
                   {"status", 301},
                   {"headers", {{"Location", cloud_.httpsOrigin() + "/files/velto-etl-service"}}}});
  Error err = downloadWithVerification(url("latest"), dest_, hash_, quick());
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(readAll(dest_), kRelease);
  EXPECT_EQ(fileRequests().size(), 3u);

  // "loop" is relative to /files/, so it leads back to the same URL without end.
  cloud_.addFault({{"path", "/files/loop"}, {"status", 307}, {"headers", {{"Location", "loop"}}}});
  const std::string dest = staging_.file("loop");
  err = downloadFile(url("loop"), dest);
  // The error quotes the Location as the server sent it, not the resolved URL.
  EXPECT_EQ(err.message(), "failed to download: Get \"loop\": stopped after 10 redirects");
  EXPECT_FALSE(exists(dest));
  // The 3 requests of the chain above are still counted. The loop adds 10: the first request and
  // nine followed redirects, the tenth being refused.
  EXPECT_EQ(fileRequests().size(), 3u + 10u);
}

TEST_F(Download, PlainDownload) {
  // Only 200 writes a file.
  const std::string dest = staging_.file("x");
  EXPECT_EQ(downloadFile(url("missing"), dest).message(), "download failed with status: 404");
  EXPECT_FALSE(exists(dest));
  // An empty body is an empty file.
  writeAll(updates_.file("empty"), "");
  ASSERT_TRUE(downloadFile(url("empty"), dest).ok());
  EXPECT_TRUE(exists(dest));
  EXPECT_EQ(readAll(dest), "");
  // Nobody listening.
  Error err = downloadFile("http://127.0.0.1:1/files/x", dest);
  // rfind from position 0 is a "starts with" test; the system's own reason after the prefix is
  // left open.
  EXPECT_EQ(err.message().rfind("failed to download: Get \"http://127.0.0.1:1/files/x\": ", 0), 0u) << err.message();
}

// Certificates for a dev cloud: the trusted test CA, and a server
// certificate from it for a host that is not the one called.
void makeOtherHostCerts(const std::filesystem::path& caDir, const std::filesystem::path& dest) {
  // The key is needed as well as the certificate, since the new server certificate must be signed
  // by the same CA. That leaves the host name as the only thing wrong with it.
  for (const char* name : {"ca.crt", "ca.key"}) std::filesystem::copy_file(caDir / name, dest / name);
  writeAll((dest / "server.ext").string(), "subjectAltName=DNS:elsewhere.example\nextendedKeyUsage=serverAuth\n");
  // Changing into the folder lets both openssl commands use bare file names.
  const std::string in = "cd '" + dest.string() + "' && openssl ";
  ASSERT_EQ(std::system((in + "req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key "
                              "-out server.csr -subj /CN=elsewhere.example >/dev/null 2>&1").c_str()), 0);
  ASSERT_EQ(std::system((in + "x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt "
                              "-days 30 -extfile server.ext >/dev/null 2>&1").c_str()), 0);
}

// A release file comes only from a server that proves to be the host called
// with a certificate from a trusted CA; any other is refused on every attempt
// and never asked for the file.
TEST_F(Download, RefusesAServerItCannotTrust) {
  TempDir otherHost;
  makeOtherHostCerts(std::filesystem::path(cloud_.caFile()).parent_path(), otherHost.path());
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string cause;
  };
  // Without arguments the server shows a certificate whose issuer is not in the file SSL_CERT_FILE
  // still names. The second case has the right issuer and the wrong host.
  const std::vector<Case> cases = {
      {"a CA of its own", {}, "SSL certificate problem: unable to get local issuer certificate"},
      {"another host's certificate", {"--cert-dir", otherHost.path()},
       "SSL: no alternative certificate subject name matches target host name 'localhost'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DevCloud server(c.args);
    server.setConfig({{"updates_dir", updates_.path()}});
    const std::string from = server.httpsOrigin() + "/files/velto-etl-service";
    LogLines log;
    Error err = downloadWithVerification(from, dest_, hash_, quick());
    EXPECT_EQ(err.message(), "download failed after 3 retries: failed to download: Get \"" + from + "\": " + c.cause);
    // Two retry lines mean three attempts: a refused certificate is retried like other failures.
    EXPECT_EQ(log.lines().size(), 2u);
    // The handshake fails before any HTTP request is sent, so the server has recorded none.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(exists(dest_));
    EXPECT_FALSE(exists(dest_ + ".tmp"));
  }
}

}  // namespace
}  // namespace velto::install

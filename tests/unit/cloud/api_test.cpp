/*
 * Drives the API client against a dev cloud on this machine and compares both ends: what the
 * server recorded, and what the caller got back as error, decoded value and log lines. The fixture
 * resets the shared dev cloud before a test; the test then sets tokens, canned answers or one-time
 * faults, makes a call and reads the recorded requests. The HTTPS client must be created while the
 * certificate variables are set, the plain one needs nothing. Failures without an answer use
 * closed or silent local ports instead of the dev cloud. The date parser and the path escaping are
 * checked on their own, without a server.
 */
#include "cloud/api.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cloud/devcloud_fixture.h"
#include "core/build_info.h"

namespace velto::cloud {
namespace {

using Json = nlohmann::json;
using testing::DevCloud;
using testing::LogCapture;
using testing::ScopedEnv;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The token the dev cloud accepts unless a test configures others with setConfig.
constexpr const char* Token = DevCloud::Token;

class Api : public ::testing::Test {
 protected:
  // The dev cloud is one instance for the whole binary, so recorded requests and unused faults of
  // one test would otherwise show up in the next.
  void SetUp() override { cloud().reset(); }

  static DevCloud& cloud() { return DevCloud::instance(); }

  // An empty folder, to keep the machine's own trust store out of the way;
  // removed when the test binary ends.
  static const std::string& emptyCertDir() {
    // Created on the first call and shared by later ones. The removal uses the error_code overload
    // because an exception leaving a destructor at exit would end the process.
    static const struct Folder {
      std::string path = testing::makeTempDir("velto-nocerts").string();
      ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
      }
    } dir;
    return dir.path;
  }

  // A client for the dev cloud over HTTPS that trusts only its test CA.
  static std::unique_ptr<ApiClient> httpsClient(std::chrono::seconds stall = HttpStallTimeout) {
    // Both variables are scoped to this function, so the client has to take them in while it is
    // constructed; calls made later run without them.
    ScopedEnv file("SSL_CERT_FILE", cloud().caFile().c_str());
    ScopedEnv dir("SSL_CERT_DIR", emptyCertDir().c_str());
    return std::make_unique<ApiClient>(ApiClientOptions{cloud().httpsOrigin(), stall});
  }

  // The newest recorded request, or a null value when nothing arrived, which callers can assert on
  // before they index into it.
  static Json lastRequest() {
    const Json all = cloud().requests();
    return all.empty() ? Json() : all.back();
  }

  // Sorted by name, so the order on the wire does not matter and index 1 is Authorization, after
  // Accept. Repeated headers stay in the list, so one sent twice makes a comparison fail.
  static Headers headersOf(const Json& req) {
    Headers out;
    for (const auto& h : req.at("headers")) out.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::string hostOf(const std::string& origin) { return origin.substr(origin.find("://") + 3); }
};

// A destination that keeps the raw first value.
ApiDestination keepRaw(std::string& out, bool& called) {
  // Holds references, so both variables must outlive the call. The flag tells a destination that
  // was not run from one that was given an empty text.
  return [&out, &called](const json::Value& v) -> Error {
    called = true;
    out = std::string(v.raw());
    return {};
  };
}

// The whole header list is compared, so an extra header fails the test just as a missing one does.
TEST_F(Api, SendsExactlyTheRequestItWasGiven) {
  const std::string big = [] {
    // The zero byte breaks code that measures the body as a C string, and 0xff is not valid UTF-8,
    // so the body has to travel as bytes with an explicit length of 2097155.
    std::string s(2 * 1024 * 1024 + 3, 'x');
    s[7] = '\0';
    s[8] = '\xff';
    return s;
  }();
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    // Unset means no body was passed at all, which is not the same argument as an empty one.
    std::optional<std::string> body;
    bool https;
  };
  const std::vector<Case> cases = {
      {"get without body", "GET", "/jobs", std::nullopt, true},
      {"put with body", "PUT", "/jobs/j1", std::string(R"({"status":"RUNNING"})"), true},
      {"post without body", "POST", "/jobs/j1/multipart/init", std::nullopt, true},
      {"large post over plain http", "POST", "/jobs/j1/multipart/complete", big, false},
  };
  auto https = httpsClient();
  ApiClient http(ApiClientOptions{cloud().httpOrigin()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud().reset();
    LogCapture logs;
    ApiClient& client = c.https ? *https : http;
    // The answers are not all 200; only what went out matters here.
    (void)callApi(Context(), c.method, c.path, c.body ? std::optional<std::string_view>(*c.body) : std::nullopt, Token, {},
                  client);

    const Json req = lastRequest();
    ASSERT_FALSE(req.is_null());
    EXPECT_EQ(req["method"], c.method);
    EXPECT_EQ(req["path"], c.path);
    EXPECT_EQ(req["scheme"], c.https ? "https" : "http");
    Headers want = {{"Accept", "*/*"},
                    {"Authorization", Token},
                    {"Content-Type", "application/json"},
                    {"Host", hostOf(client.origin())}};
    // A PUT or POST without a body still has to announce a length of 0; a GET carries no length
    // header.
    if (c.method != "GET") want.emplace_back("Content-Length", std::to_string(c.body ? c.body->size() : 0));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(headersOf(req), want);
    if (c.body) {
      // Fetched by the request's sequence number. EXPECT_TRUE on the comparison keeps a mismatch
      // from printing two megabytes of body.
      EXPECT_TRUE(cloud().body(req["seq"].get<long long>()) == *c.body);
    }
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_TRUE(logs.lines()[0].starts_with("API response ")) << logs.lines()[0];
  }
}

TEST_F(Api, TokenTravelsAsWritten) {
  // Characters that some layer might escape, unescape or trim: if "%41" were decoded, an "A" would
  // arrive in its place.
  const std::string token = "tok en/=+%41\"'";
  cloud().setConfig({{"tokens", Json::array({token})}});
  ApiClient client(ApiClientOptions{cloud().httpOrigin()});
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means that the call
  // succeeded.
  EXPECT_FALSE(callApi(Context(), "GET", "/jobs", std::nullopt, token, {}, client));
  EXPECT_EQ(headersOf(lastRequest())[1], (std::pair<std::string, std::string>("Authorization", token)));
}

TEST_F(Api, EmptyTokenIsSentAsAnEmptyHeader) {
  cloud().setConfig({{"tokens", Json::array({""})}});
  ApiClient client(ApiClientOptions{cloud().httpOrigin()});
  EXPECT_FALSE(callApi(Context(), "GET", "/jobs", std::nullopt, "", {}, client));
  // If the header were dropped for having no value, index 1 of the sorted list would be
  // Content-Type and the comparison would fail.
  EXPECT_EQ(headersOf(lastRequest())[1], (std::pair<std::string, std::string>("Authorization", "")));
}

TEST_F(Api, LogsEveryResponseWithStatusMethodAndURL) {
  auto client = httpsClient();
  LogCapture logs;
  EXPECT_FALSE(callApi(Context(), "PUT", "/jobs/j1", R"({"a":"b"})", Token, {}, *client));
  // With times at 1 the fault answers a single request and is then used up.
  cloud().addFault({{"path", "/jobs"}, {"status", 404}, {"times", 1}});
  EXPECT_TRUE(callApi(Context(), "GET", "/jobs", std::nullopt, Token, {}, *client));
  const std::string origin = cloud().httpsOrigin();
  // The code stands twice because the number is followed by the status text, which begins with the
  // code again. Accepted and refused answers are logged alike.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"API response 200 200 OK for PUT " + origin + "/jobs/j1",
                                                    "API response 404 404 Not Found for GET " + origin + "/jobs"}));
}

TEST_F(Api, RefusedAnswers) {
  struct Case {
    std::string name;
    Json fault;
    std::string error;
    std::string status;
  };
  // Only a 200 is a success. The error shows the first JSON value of the body if it is an object,
  // printed as Go prints a map: keys sorted, 1000000 as 1e+06, null as <nil>. Text, HTML and
  // arrays leave the map empty. A missing reason phrase is filled in for a known code such as 204,
  // while 599 stays a bare number; a phrase that was received is kept.
  const std::vector<Case> cases = {
      {"204 empty", {{"status", 204}}, "unexpected status code: 204, with error map[]", "204 No Content"},
      {"204 without reason phrase",
       {{"status", 204}, {"reason", ""}},
       "unexpected status code: 204, with error map[]",
       "204 No Content"},
      {"404 json object",
       {{"status", 404}, {"body", R"({"error":"not found","code":404})"}},
       "unexpected status code: 404, with error map[code:404 error:not found]",
       "404 Not Found"},
      {"nested object",
       {{"status", 403}, {"body", R"({"message":"denied","details":{"n":1000000,"ok":false,"l":[0.5,"a",null]}})"}},
       "unexpected status code: 403, with error map[details:map[l:[0.5 a <nil>] n:1e+06 ok:false] message:denied]",
       "403 Forbidden"},
      {"plain text",
       {{"status", 500}, {"body", "internal failure"}, {"headers", {{"Content-Type", "text/plain"}}}},
       "unexpected status code: 500, with error map[]",
       "500 Internal Server Error"},
      {"html",
       {{"status", 502}, {"body", "<html><body><h1>502 Bad Gateway</h1></body></html>"}},
       "unexpected status code: 502, with error map[]",
       "502 Bad Gateway"},
      {"json array", {{"status", 400}, {"body", "[1,2,3]"}}, "unexpected status code: 400, with error map[]",
       "400 Bad Request"},
      {"object then garbage",
       {{"status", 409}, {"body", R"({"a":"b"} trailing)"}},
       "unexpected status code: 409, with error map[a:b]",
       "409 Conflict"},
      {"201 is not success",
       {{"status", 201}, {"body", R"({"ok":true})"}},
       "unexpected status code: 201, with error map[ok:true]",
       "201 Created"},
      {"reason phrase as received",
       {{"status", 418}, {"reason", "Custom Teapot"}, {"body", "{}"}},
       "unexpected status code: 418, with error map[]",
       "418 Custom Teapot"},
      {"unknown code without reason", {{"status", 599}, {"reason", ""}}, "unexpected status code: 599, with error map[]",
       "599"},
  };
  auto client = httpsClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json fault = c.fault;
    // Path and count are the same for the whole table. One use per fault keeps a case from
    // answering the next one's request.
    fault["path"] = "/jobs";
    fault["times"] = 1;
    cloud().addFault(fault);
    LogCapture logs;
    std::string raw;
    bool called = false;
    const Error err = callApi(Context(), "GET", "/jobs", std::nullopt, Token, keepRaw(raw, called), *client);
    EXPECT_EQ(err.message(), c.error);
    // A refusal does not reach the destination, even when its body is valid JSON.
    EXPECT_FALSE(called);
    ASSERT_EQ(logs.lines().size(), 1u);
    // For 599 the status text is only the number, so the line reads "API response 599 599 for GET
    // ...".
    EXPECT_EQ(logs.lines()[0], "API response " + std::to_string(c.fault["status"].get<int>()) + " " + c.status +
                                   " for GET " + cloud().httpsOrigin() + "/jobs");
  }
}

TEST_F(Api, SuccessfulAnswers) {
  struct Case {
    std::string name;
    std::string body;
    bool destination;
    std::string error;  // "" for success
    std::string decoded;
  };
  // Takes the expected text from the parser itself, so the cases check that callApi passes the
  // parser's error on unchanged.
  const auto parseError = [](std::string_view text) {
    return json::parse(text, json::Mode::FirstValue).error().message();
  };
  // Without a destination the body is not parsed, so text that is not JSON still succeeds. With
  // one, an empty body is "EOF", and whatever follows the first complete value is ignored.
  const std::vector<Case> cases = {
      {"empty body, no destination", "", false, "", ""},
      {"empty body with destination", "", true, "EOF", ""},
      {"body nobody wants", "not even json", false, "", ""},
      {"first value only", R"({"a":[1,2]} {"b":2} junk)", true, "", R"({"a":[1,2]})"},
      {"leading white space", " \n [] ", true, "", "[]"},
      {"truncated", R"({"a":)", true, parseError(R"({"a":)"), ""},
      {"not json", "<html>", true, parseError("<html>"), ""},
  };
  // Pins the "truncated" case to a literal; otherwise a change of the parser's wording would alter
  // both sides of the comparison unnoticed. The index must follow if cases are inserted before it.
  ASSERT_EQ(cases[5].error, "unexpected EOF");
  auto client = httpsClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud().addFault({{"path", "/jobs"}, {"status", 200}, {"body", c.body}, {"times", 1}});
    std::string raw;
    bool called = false;
    const Error err =
        callApi(Context(), "GET", "/jobs", std::nullopt, Token, c.destination ? keepRaw(raw, called) : ApiDestination{}, *client);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(raw, c.decoded);
    // The destination runs exactly when there is one and the body held a complete first value.
    EXPECT_EQ(called, c.destination && c.error.empty());
  }
}

TEST_F(Api, DestinationErrorComesBackUnchanged) {
  auto client = httpsClient();
  // A kind as well as a text, to see that the error is handed back whole and not rebuilt from its
  // message.
  const Error mine = Error::make("mine", ErrorKind::NotFound);
  const Error err = callApi(Context(),
      "GET", "/jobs", std::nullopt, Token, [&](const json::Value&) { return mine; }, *client);
  EXPECT_EQ(err.message(), "mine");
  EXPECT_TRUE(err.is(ErrorKind::NotFound));
}

TEST_F(Api, Registration) {
  const Json mqtt = {{"endpoint", "broker.example"},
                     {"authorizerName", "auth"},
                     {"newJobTopic", "gw/new"},
                     {"checkJobsTopic", "gw/check"}};
  const MQTT full{"broker.example", "auth", "gw/new", "gw/check"};
  struct Case {
    std::string name;
    Json answer;
    std::optional<Gateway> want;
  };
  // Keys match in whatever case they are written, unknown keys such as "extra" are skipped and
  // absent ones leave empty strings. A JSON null is a successful answer that holds no gateway.
  const std::vector<Case> cases = {
      {"lower-case mqtt",
       {{"workspaceId", "w1"}, {"id", "g1"}, {"name", "Main"}, {"mqtt", mqtt}},
       Gateway{"w1", "g1", "Main", full}},
      {"upper-case MQTT", {{"id", "g1"}, {"MQTT", mqtt}}, Gateway{"", "g1", "", full}},
      {"mixed-case Mqtt and keys", {{"WORKSPACEID", "w2"}, {"Id", "g2"}, {"Mqtt", mqtt}}, Gateway{"w2", "g2", "", full}},
      {"no broker key", {{"workspaceId", "w1"}, {"id", "g1"}, {"extra", {1, 2}}}, Gateway{"w1", "g1", "", MQTT{}}},
      {"partial broker settings",
       {{"id", "g1"}, {"mqtt", {{"endpoint", "e"}, {"newJobTopic", "t"}}}},
       Gateway{"", "g1", "", MQTT{"e", "", "t", ""}}},
      {"null", nullptr, std::nullopt},
  };
  auto client = httpsClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud().setConfig({{"info", {{Token, {{"status", 200}, {"json", c.answer}}}}}});
    auto gw = GetGateway(Context(), Token, *client);
    ASSERT_TRUE(gw.ok()) << gw.error().message();
    // Two levels: the result says whether the call worked, the optional inside it whether a
    // gateway came back.
    ASSERT_EQ(gw->has_value(), c.want.has_value());
    if (c.want) {
      const Gateway& got = **gw;
      EXPECT_EQ(got.workspaceID, c.want->workspaceID);
      EXPECT_EQ(got.id, c.want->id);
      EXPECT_EQ(got.name, c.want->name);
      EXPECT_EQ(got.mqtt.endpoint, c.want->mqtt.endpoint);
      EXPECT_EQ(got.mqtt.authorizerName, c.want->mqtt.authorizerName);
      EXPECT_EQ(got.mqtt.newJobTopic, c.want->mqtt.newJobTopic);
      EXPECT_EQ(got.mqtt.checkJobsTopic, c.want->mqtt.checkJobsTopic);
    }
  }
  // Checks the request of the last case only; the cases differ in the answer, not in what is sent.
  const Json req = lastRequest();
  EXPECT_EQ(req["method"], "GET");
  EXPECT_EQ(req["path"], std::string("/info?version=") + build::Version);
  EXPECT_EQ(req["body_size"], 0);
}

TEST_F(Api, RegistrationFailures) {
  auto client = httpsClient();
  cloud().setConfig({{"info", {{Token, {{"status", 200}, {"body", "[]"}}}}}});
  auto gw = GetGateway(Context(), Token, *client);
  ASSERT_FALSE(gw.ok());
  // Only the beginning is compared, as the message goes on to name a type.
  EXPECT_TRUE(gw.error().message().starts_with("json: cannot unmarshal array into Go value of type")) << gw.error().message();

  cloud().setConfig({{"info", {{Token, {{"status", 200}, {"body", ""}}}}}});
  gw = GetGateway(Context(), Token, *client);
  ASSERT_FALSE(gw.ok());
  EXPECT_EQ(gw.error().message(), "EOF");

  // The canned answer above belongs to Token alone, so another token gets the dev cloud's own 401.
  gw = GetGateway(Context(), "not-the-token", *client);
  ASSERT_FALSE(gw.ok());
  EXPECT_EQ(gw.error().message(), "unexpected status code: 401, with error map[error:unauthorized]");
}

// The manager's check reads the status and the server's clock of any answer.
TEST_F(Api, AnswerIsSeenWhateverItsStatus) {
  auto client = httpsClient();
  const auto before = std::chrono::system_clock::now();
  for (const char* token : {Token, "not-the-token"}) {
    SCOPED_TRACE(token);
    ApiAnswer answer;
    (void)GetGateway(Context(), token, *client, &answer);
    // The answer is filled in for the refused call too, although GetGateway returns an error for
    // it.
    EXPECT_EQ(answer.status, std::string(token) == Token ? 200 : 401);
    const auto date = parseHttpDate(answer.date);
    ASSERT_TRUE(date.has_value()) << answer.date;
    // An HTTP date has whole seconds, so it can lie slightly before the start time; the five
    // seconds allow for that and for a slow call.
    EXPECT_LT(std::chrono::abs(*date - before), std::chrono::seconds(5));
  }
  // Preset to values no answer would give, so that a write to it would show.
  ApiAnswer none{7, "x"};
  ApiClient refused(ApiClientOptions{"http://127.0.0.1:1"});
  EXPECT_TRUE(GetGateway(Context(), Token, refused, &none).error());
  EXPECT_EQ(none.status, 7);  // untouched: no answer came
}

TEST(HttpDate, Forms) {
  using namespace std::chrono;
  // The expected instant is built from calendar parts in UTC, which keeps the machine's time zone
  // out of the test.
  const auto want = sys_days{year{1994} / 11 / 6} + hours{8} + minutes{49} + seconds{37};
  // The three date forms HTTP allows; the two-digit year 94 must become 1994. The last text adds
  // the blank and carriage return that a raw header value may still carry.
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994", " Sun, 06 Nov 1994 08:49:37 GMT\r"}) {
    EXPECT_EQ(parseHttpDate(text), want) << text;
  }
  // Past the end of a 32-bit time_t.
  EXPECT_EQ(parseHttpDate("Tue, 01 Jan 2041 00:00:00 GMT"), sys_days{year{2041} / 1 / 1});
  // Unreadable text gives no value, not the epoch, which a caller could take for a real clock.
  EXPECT_EQ(parseHttpDate(""), std::nullopt);
  EXPECT_EQ(parseHttpDate("yesterday-ish"), std::nullopt);
}

// Port 0 lets the system pick a free port, getsockname reads which one it was, and closing the
// socket without ever listening leaves a port where connections are refused.
int closedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

TEST_F(Api, TransportFailureIsReturnedWithoutALogLine) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(closedPort());
  ApiClient client(ApiClientOptions{origin});
  LogCapture logs;
  const Error err = callApi(Context(), "GET", "/jobs", std::nullopt, Token, {}, client);
  ASSERT_TRUE(err);
  // The message follows Go's form: method with one capital letter, quoted URL, then the cause.
  EXPECT_TRUE(err.message().starts_with("Get \"" + origin + "/jobs\": ")) << err.message();
  // The log line reports an answer's status, and here there was no answer.
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(Api, TokenNeverReachesLogsOrErrors) {
  const std::string token = "S3cret-Gateway-Token-9f2c";
  cloud().setConfig({{"tokens", Json::array({token})}});
  // The one-second stall limit is what makes the call with the three-second delay fail below.
  auto client = httpsClient(std::chrono::seconds(1));
  ApiClient refused(ApiClientOptions{"http://127.0.0.1:" + std::to_string(closedPort())});
  std::vector<Error> errors;
  {
    LogCapture logs;
    errors.push_back(callApi(Context(), "PUT", "/jobs/j1", "{}", token, {}, *client));
    cloud().addFault({{"path", "/jobs"}, {"status", 500}, {"body", R"({"echo":"x"})"}, {"times", 1}});
    errors.push_back(callApi(Context(), "GET", "/jobs", std::nullopt, token, {}, *client));
    cloud().addFault({{"path", "/jobs"}, {"delay", 3}, {"times", 1}});
    errors.push_back(callApi(Context(), "GET", "/jobs", std::nullopt, token, {}, *client));
    errors.push_back(callApi(Context(), "GET", "/jobs", std::nullopt, token, {}, refused));
    // Sent as it is, the line break would end the Authorization header and start a second one; the
    // call has to fail before anything goes out.
    errors.push_back(callApi(Context(), "GET", "/jobs", std::nullopt, token + "\r\nX-Injected: 1", {}, *client));
    // The wrong token contains the right one, so the searches below would find it as well.
    errors.push_back(GetGateway(Context(), token + "x", *client).error());
    // Three of the six calls get an answer and with it a line: the 200, the 500 and the 401. The
    // stalled, the refused and the malformed call log nothing.
    EXPECT_EQ(logs.lines().size(), 3u) << logs.all();
    EXPECT_EQ(logs.all().find(token), std::string::npos) << logs.all();
  }
  EXPECT_FALSE(errors[0]);
  // Starts at 1 because the first call is the one that succeeds.
  for (std::size_t i = 1; i < errors.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(errors[i]);
    EXPECT_EQ(errors[i].message().find(token), std::string::npos) << errors[i].message();
  }
  // The token with a line break never left the process.
  EXPECT_EQ(errors[4].message(),
            "Get \"" + cloud().httpsOrigin() + "/jobs\": invalid header field value for \"Authorization\"");
  for (const auto& req : cloud().requests()) {
    for (const auto& h : req["headers"]) EXPECT_NE(h[0], "X-Injected");
  }
}

TEST_F(Api, TrustFollowsSSLCertFileAndDir) {
  const auto otherCA = testing::makeTempDir("velto-otherca");
  // A second authority, valid in itself, that did not sign the dev cloud's certificate.
  ASSERT_EQ(testing::runDevcloudTool({"--make-certs", otherCA.string()}), 0);
  const auto hashedDir = testing::makeTempDir("velto-hashed");
  std::filesystem::copy_file(cloud().caFile(), hashedDir / "devcloud-ca.pem");
  // OpenSSL finds certificates in a folder by file names made from a hash of the subject, so the
  // copied file is not found until rehash has added such a name. Needs the openssl program on the
  // path.
  ASSERT_EQ(std::system(("openssl rehash " + hashedDir.string() + " >/dev/null 2>&1").c_str()), 0);
  const std::string other = (otherCA / "ca.crt").string();

  struct Case {
    std::string name;
    const char* file;
    const char* dir;
    bool trusted;
  };
  // The file and the folder add up: a wrong CA in the file does not stop the right one in the
  // folder from being accepted. The pointers refer to strings that must live as long as the table.
  const std::vector<Case> cases = {
      {"dev CA in SSL_CERT_FILE", cloud().caFile().c_str(), emptyCertDir().c_str(), true},
      {"wrong CA", other.c_str(), emptyCertDir().c_str(), false},
      {"dev CA in SSL_CERT_DIR", other.c_str(), hashedDir.c_str(), true},
      {"system roots only", nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud().reset();
    std::unique_ptr<ApiClient> client;
    {
      // The variables end with this block, before the call, so the outcome depends on what the
      // client read when it was constructed.
      ScopedEnv file("SSL_CERT_FILE", c.file);
      ScopedEnv dir("SSL_CERT_DIR", c.dir);
      client = std::make_unique<ApiClient>(ApiClientOptions{cloud().httpsOrigin()});
    }
    LogCapture logs;
    const Error err = callApi(Context(), "GET", "/jobs", std::nullopt, Token, {}, *client);
    if (c.trusted) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(cloud().requests().size(), 1u);
    } else {
      // The failure comes during the TLS handshake, before the request and its token are sent, so
      // the server records nothing and no answer is logged.
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find("SSL certificate problem"), std::string::npos) << err.message();
      EXPECT_TRUE(logs.lines().empty());
      EXPECT_TRUE(cloud().requests().empty());
    }
  }
  std::filesystem::remove_all(otherCA);
  std::filesystem::remove_all(hashedDir);
}

TEST_F(Api, StalledAnswerFailsAfterTheStallLimit) {
  auto client = httpsClient(std::chrono::seconds(1));
  cloud().addFault({{"path", "/jobs"}, {"delay", 4}, {"times", 1}});
  const auto start = std::chrono::steady_clock::now();
  const Error err = callApi(Context(), "GET", "/jobs", std::nullopt, Token, {}, *client);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("Operation too slow"), std::string::npos) << err.message();
  // Below the four-second delay, so the call ended by the stall limit and not because the answer
  // arrived.
  EXPECT_LT(took, std::chrono::milliseconds(3500));
}

TEST_F(Api, SlowButMovingAnswerIsNotCutShort) {
  auto client = httpsClient(std::chrono::seconds(1));
  // About 2.4 s in all, a few bytes every 0.6 s.
  cloud().addFault({{"path", "/jobs"},
                    {"status", 200},
                    {"body", R"([{"id": "a"}, {"id": "b"}])"},
                    {"chunk_size", 4},
                    {"chunk_delay", 0.6},
                    {"times", 1}});
  std::string raw;
  bool called = false;
  const auto start = std::chrono::steady_clock::now();
  const Error err = callApi(Context(), "GET", "/jobs", std::nullopt, Token, keepRaw(raw, called), *client);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(raw, R"([{"id": "a"}, {"id": "b"}])");
  // More than twice the stall limit of one second: the limit measures standstill, not the length
  // of the call.
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(Api, AnswerOverTheSizeLimitFailsTheCall) {
  auto client = httpsClient();
  // The brackets and quotes add four bytes, so the body is four bytes over the limit while still
  // being valid JSON.
  const std::string huge = "[\"" + std::string(MaxAPIResponseSize, 'x') + "\"]";
  struct Case {
    const char* name;
    int status;
    bool wanted;
    bool fails;
  };
  // The limit counts where the body is read, to decode it or to build the error map. An answer
  // without a destination succeeds at the same size.
  const Case cases[] = {
      {"decoded answer", 200, true, true},
      {"refusal", 500, false, true},
      {"answer nobody reads", 200, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud().reset();
    cloud().addFault({{"path", "/jobs"}, {"status", c.status}, {"body", huge}, {"times", 1}});
    std::string raw;
    bool called = false;
    const Error err = callApi(Context(), "GET", "/jobs", std::nullopt, Token,
                              c.wanted ? keepRaw(raw, called) : ApiDestination{}, *client);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.message();
    if (c.fails) {
      EXPECT_EQ(err.message(), "Get \"" + cloud().httpsOrigin() + "/jobs\": response body larger than 16777216 bytes");
    }
    EXPECT_FALSE(called);
  }
  // Up to the limit an answer is read as ever.
  const std::string largest = "[\"" + std::string(MaxAPIResponseSize - 4, 'x') + "\"]";
  cloud().addFault({{"path", "/jobs"}, {"status", 200}, {"body", largest}, {"times", 1}});
  std::string raw;
  bool called = false;
  const Error err = callApi(Context(), "GET", "/jobs", std::nullopt, Token, keepRaw(raw, called), *client);
  EXPECT_FALSE(err) << err.message();
  // Four bytes of punctuation plus the limit less four make exactly the limit, which is still
  // accepted and arrives whole.
  EXPECT_EQ(raw.size(), MaxAPIResponseSize);
}

TEST_F(Api, ConnectLimitEndsAHandshakeThatNeverComes) {
  // A listener that never answers the TLS handshake; without a connect limit
  // the call would hang until the stall check, minutes later.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The system completes TCP connections for a listening socket without accept being called, so
  // the client connects and then waits for a TLS reply that does not come.
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ApiClient client(ApiClientOptions{"https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), HttpStallTimeout,
                                    std::chrono::milliseconds(300)});
  const auto start = std::chrono::steady_clock::now();
  const Error err = callApi(Context(), "GET", "/jobs", std::nullopt, Token, {}, client);
  const auto took = std::chrono::steady_clock::now() - start;
  close(fd);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("timeout"), std::string::npos) << err.message();
  // The client's own limit must not read like the deadline of the caller's context.
  EXPECT_EQ(err.message().find("context deadline exceeded"), std::string::npos) << err.message();
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(Api, CallEndsWithItsContext) {
  auto client = httpsClient();
  // The answer would take 20 seconds, so an end within 10 can only come from the cancellation
  // after 200 ms.
  cloud().addFault({{"path", "/info"}, {"delay", 20}, {"times", 1}});
  auto [ctx, cancel] = withCancel(Context());
  std::thread stop([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c();
  });
  const auto start = std::chrono::steady_clock::now();
  auto gw = GetGateway(ctx, Token, *client);
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable ends the process.
  stop.join();
  ASSERT_FALSE(gw.ok());
  EXPECT_EQ(gw.error().message(), "Get \"" + cloud().httpsOrigin() + "/info?version=" + std::string(build::Version) +
                                      "\": context canceled");
  // The kind lets a caller tell a cancelled call from a failed one without reading the text.
  EXPECT_TRUE(gw.error().is(ErrorKind::Canceled));
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(Api, ReusesConnections) {
  auto client = httpsClient();
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(callApi(Context(), "GET", "/jobs", std::nullopt, Token, {}, *client));
  std::set<int> ports;
  // The second element of "client" is the port the connection came from; a new connection would
  // normally bring a new one, so a single port means that one was reused.
  for (const auto& r : cloud().requests()) ports.insert(r["client"][1].get<int>());
  EXPECT_EQ(ports.size(), 1u);
}

TEST_F(Api, ManyThreadsAtOnce) {
  constexpr int threads = 8;
  constexpr int perThread = 25;
  auto client = httpsClient();
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  LogCapture logs;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        // Unique per call and put in both path and body, so that a mix-up between threads shows in
        // the recorded request.
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (callApi(Context(), "PUT", "/jobs/" + id, R"({"status":")" + id + "\"}", Token, {}, *client)) ++failures;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads with 25 calls give 200 lines, so none was lost or merged when threads logged at
  // once.
  EXPECT_EQ(logs.lines().size(), static_cast<std::size_t>(threads * perThread));

  const Json reqs = cloud().requests();
  ASSERT_EQ(reqs.size(), static_cast<std::size_t>(threads * perThread));
  std::set<int> ports;
  for (const auto& r : reqs) {
    // "/jobs/" is six characters long; what remains is the id, from which the expected body is
    // rebuilt.
    const std::string id = r["path"].get<std::string>().substr(6);
    EXPECT_EQ(r["body"], R"({"status":")" + id + "\"}");
    ports.insert(r["client"][1].get<int>());
  }
  // One connection per handle in use at a time, kept open between calls.
  EXPECT_LE(ports.size(), static_cast<std::size_t>(threads));
}

TEST(PathSegment, Escaping) {
  // A slash is escaped so that an id stays one segment, and "." and ".." because URL handling
  // would resolve them as folders; "..." has no such meaning and stays. Bytes outside ASCII are
  // escaped one by one, so a two-byte letter becomes "%C3%A9". The string with the zero byte needs
  // its length of 3 given, or it would end up empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"3f2a9c1e-7b4d-4e8a-9c0f-1a2b3c4d5e6f", "3f2a9c1e-7b4d-4e8a-9c0f-1a2b3c4d5e6f"},
      {"Job_1.2~x", "Job_1.2~x"},
      {"a:b@c$d&e+f=g", "a:b@c$d&e+f=g"},
      {"a/b", "a%2Fb"},
      {"../etc", "..%2Fetc"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"a b", "a%20b"},
      {"?x#y%z", "%3Fx%23y%25z"},
      {";,", "%3B%2C"},
      {"!*'()", "%21%2A%27%28%29"},
      {"\\\"<>", "%5C%22%3C%3E"},
      {"\xc3\xa9", "%C3%A9"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapePathSegment(in), want) << in;
}

}  // namespace
}  // namespace velto::cloud

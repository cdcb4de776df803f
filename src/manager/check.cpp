/*
 * Runs a fixed series of diagnostic checks on an installation and pairs each failure with advice
 * on how to mend it. The checks run in order and share one Findings: the configuration yields the
 * token and connection string, the API call yields the gateway record and the server's date, and
 * the later checks read those. A check whose input was never found is skipped, so one root cause
 * does not show up as several failures. Advice is chosen mostly by matching words in error
 * messages, so rewording a message elsewhere can change it. The token is blanked out of every
 * result at the end.
 */
#include "manager/check.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "cloud/http_client.h"
#include "config/config.h"
#include "core/context.h"
#include "core/gotext.h"
#include "core/strings.h"
#include "db/connstring.h"
#include "db/db.h"
#include "extract/sql.h"
#include "manager/config_access.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/path.h"
#include "platform/proxy.h"
#include "platform/system.h"

namespace velto::manager {
namespace {

using SysClock = std::chrono::system_clock;

// These three build the results. Only a failure carries a fix; a pass and a skip leave it empty,
// and a skip puts its reason in the detail.
CheckResult pass(const char* name, std::string detail) { return {name, Verdict::Pass, std::move(detail), {}}; }
CheckResult fail(const char* name, std::string detail, std::string fix) {
  return {name, Verdict::Fail, std::move(detail), std::move(fix)};
}
CheckResult skip(const char* name, std::string why) { return {name, Verdict::Skip, std::move(why), {}}; }

bool mentions(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return contains(text, w); });
}

// The host (and port) of a URL.
std::string hostOf(std::string_view url) {
  if (const auto sep = url.find("://"); sep != std::string_view::npos) url.remove_prefix(sep + 3);
  return std::string(url.substr(0, url.find_first_of("/?#")));
}

// What was found out on the way, for the checks that build on earlier ones.
struct Findings {
  // Filled in by loadConfig, and may be set even when loading fails; empty then means that no file
  // could be named.
  std::string configPath;
  // Set only when the configuration loaded; checkApi and checkDatabase skip without it.
  std::optional<Config> config;
  // Set only after the API returned a gateway, which also implies that config is set. checkBroker
  // relies on that when it reads the token.
  std::optional<cloud::Gateway> gateway;
  // Stays empty until the gateway record names a broker endpoint.
  std::string brokerUrl;
  // A status of 0 means that no HTTP answer arrived.
  cloud::ApiAnswer answer;
  SysClock::time_point answeredAt;
};

// Picks the advice from the loader's message, tested from the top with the first match winning.
// The strings here must stay in step with the messages the loader writes; a message that matches
// none gets the general advice at the end.
std::string configFix(const Error& err, const std::string& path) {
  const std::string& m = err.message();
  const std::string file = path.empty() ? std::string(configFileName) : path;
  if (m.starts_with("config file not found")) {
    // The agent's own folder makes the advice concrete. If the executable's path cannot be had,
    // dir stays empty and the text says "its folder" instead.
    std::string dir;
    if (auto exe = platform::executablePath(); exe.ok()) dir = platform::dirOf(exe.value());
    return fmt::format("create {} beside velto-etl-service ({}) with token:, driver: and connection_url:",
                       configFileName, dir.empty() ? "its folder" : dir);
  }
  if (m.starts_with("failed to parse config file")) {
    return fmt::format("correct the YAML in {} at the line and column named", file);
  }
  if (mentions(m, {"driver is required", "driver must be one of"})) {
    return fmt::format("set driver: in {} to mysql, mssql, sqlserver, adodb or pohoda, in lower case", file);
  }
  if (contains(m, "connection_url is required")) {
    return fmt::format("set connection_url: in {} to the database's connection string", file);
  }
  if (contains(m, "service name contains invalid character")) {
    return fmt::format("remove / \\ : * ? \" < > | from service_name: in {}", file);
  }
  if (contains(m, "mysql connection_url")) {
    return fmt::format("write connection_url: in {} as user:password@tcp(host:port)/database", file);
  }
  if (contains(m, "mssql/sqlserver connection_url")) {
    return fmt::format("write connection_url: in {} as server=host;user id=...;password=...;database=...", file);
  }
  if (contains(m, "adodb connection_url")) {
    return fmt::format("name the provider in connection_url: in {}: Provider=Microsoft.ACE.OLEDB.12.0;Data Source=...",
                       file);
  }
  return fmt::format("correct {}", file);
}

CheckResult checkConfiguration(const std::vector<std::string>& paths, Findings& f) {
  auto cfg = loadConfig(paths, &f.configPath);
  // No path after a failure may mean that a file exists but could not be read. That is looked into
  // first, since advice to create the file would mislead.
  if (!cfg && f.configPath.empty()) {
    if (auto unreadable = unreadableConfig(paths)) {
      return fail(CheckConfiguration, unreadable->reason.message(), unreadableConfigFix(*unreadable, "check"));
    }
  }
  if (!cfg) {
    const std::string detail =
        f.configPath.empty() ? cfg.error().message() : fmt::format("{}: {}", f.configPath, cfg.error().message());
    // configFix gets the bare error, not the detail, because it tests how the message starts and
    // the detail may begin with the path.
    return fail(CheckConfiguration, detail, configFix(cfg.error(), f.configPath));
  }
  f.config = std::move(cfg).value();
  const Config& c = *f.config;
  return pass(CheckConfiguration,
              fmt::format("{}: driver {}, service {}{}", f.configPath, c.Driver,
                          c.ServiceName.empty() ? defaultServiceName : c.ServiceName,
                          c.LogToFile ? ", log to service.log" : ""));
}

// What to try when a connection could not be made at all, from libcurl's and
// Paho's texts.
std::string connectionFix(std::string_view text, const std::string& hostPort) {
  // Paho's "TCP/TLS connect failure" contains "TLS" but is also its text for a broker that cannot
  // be reached, so it must not lead to certificate advice.
  if (mentions(text, {"certificate", "SSL", "TLS", "handshake"}) && !contains(text, "TCP/TLS connect failure")) {
#if defined(_WIN32)
    // Windows itself was asked and could not complete the chain either.
    return "the server's certificate is not trusted here, nor by Windows: a proxy that inspects TLS needs its CA "
           "certificate in the machine's Trusted Root Certification Authorities store (or SSL_CERT_FILE); a root "
           "in the Disallowed store is never trusted";
#else
    return "the server's certificate is not trusted here: a proxy that inspects TLS needs its CA certificate in "
           "SSL_CERT_FILE (or the system's trust store)";
#endif
  }
  if (mentions(text, {"Could not resolve", "resolve host"})) {
    return fmt::format("this machine cannot resolve {}: check its DNS, or set https_proxy when the network needs "
                       "a proxy",
                       hostPort);
  }
  if (mentions(text, {"proxy", "Proxy", "CONNECT tunnel"})) {
    return "the proxy refused or failed the connection: check https_proxy (its address and credentials) and "
           "no_proxy";
  }
  // Nothing in the text gave the cause away, so the advice covers the firewall, the proxy and the
  // certificate together.
  return fmt::format("allow outgoing connections from this machine to {} (a firewall may block it); behind a proxy "
                     "set https_proxy; a proxy that inspects TLS needs its CA certificate in SSL_CERT_FILE",
                     hostPort);
}

CheckResult checkApi(const CheckOptions& opts, cloud::ApiClient& api, Findings& f) {
  if (!f.config) return skip(CheckApi, "needs a valid configuration");
  const std::string tokenFix =
      fmt::format("copy the gateway's token from the cloud console into token: in {}", f.configPath);
  // An empty token is reported here without a request, as it needs no answer from the cloud to be
  // known wrong.
  if (f.config->Token.empty()) return fail(CheckApi, fmt::format("{} has no token", f.configPath), tokenFix);

  auto [ctx, cancel] = withTimeout(Context(), opts.timeout);
  // The answer's status and Date header go into f.answer beside the result, so they can be used
  // even when the call fails.
  auto gw = cloud::GetGateway(ctx, f.config->Token, api, &f.answer);
  cancel();
  // Read right after the call returns: checkClock compares this moment with the server's Date, and
  // any delay in between would count as clock skew.
  f.answeredAt = opts.now();
  const std::string& origin = api.origin();
  // The status tells the failures apart. 401 and 403 blame the token; any other status means that
  // something answered, so 503 suggests waiting and 404 suggests a proxy in the way. With status 0
  // nothing answered, and the transport error's text picks the advice.
  if (!gw) {
    const std::string detail = fmt::format("{}: {}", origin, gw.error().message());
    if (f.answer.status == 401 || f.answer.status == 403) {
      return fail(CheckApi, fmt::format("{} refused the token: {}", origin, gw.error().message()), tokenFix);
    }
    if (f.answer.status != 0) {
      return fail(CheckApi, detail,
                  f.answer.status >= 500 ? "the cloud has a problem of its own: try again in a few minutes"
                                         : "the answer was not what the agent expects: a proxy may be in the way; "
                                           "otherwise report this output to support");
    }
    return fail(CheckApi, detail, connectionFix(gw.error().message(), hostOf(origin)));
  }
  // The call can succeed and still carry no gateway, when the API answers null. This must be
  // tested before the record is moved out below.
  if (!gw->has_value()) {
    return fail(CheckApi, fmt::format("{} knows no gateway for this token (its answer was null)", origin), tokenFix);
  }
  f.gateway = std::move(**gw);
  const cloud::Gateway& g = *f.gateway;
  return pass(CheckApi, fmt::format("{} accepted the token: gateway {} (\"{}\") in workspace {}", origin, g.id, g.name,
                                    g.workspaceID));
}

CheckResult checkBroker(const CheckOptions& opts, Findings& f) {
  if (!f.gateway) return skip(CheckBroker, "needs the gateway's broker settings from the cloud API");
  const cloud::Gateway& g = *f.gateway;
  if (g.mqtt.endpoint.empty()) {
    return fail(CheckBroker, "the cloud's gateway record names no broker",
                "report this output to support: the gateway's broker settings are missing");
  }
  // Stored before the connection is tried, so that checkProxyAndCa can describe the route to the
  // broker even when the probe fails.
  f.brokerUrl = fmt::format("wss://{}/mqtt", g.mqtt.endpoint);
  // Used only in the message below; the probe is given the two identifiers separately.
  const std::string clientId = fmt::format("velto-etl-gateway/{}-{}", g.workspaceID, g.id);
  const Error err =
      probeMQTTConnection(f.config->Token, g.workspaceID, g.id, g.mqtt.endpoint, g.mqtt.authorizerName, opts.mqtt);
  if (!err) {
    return pass(CheckBroker, fmt::format("{} took the gateway's identity {} (clean session, disconnected again)",
                                         f.brokerUrl, clientId));
  }
  const std::string& m = err.message();
  const std::string detail = fmt::format("{}: {}", f.brokerUrl, m);
  // A refusal by the broker is recognised before the HTTPS request below, because the connection
  // itself worked and only the token is in question.
  if (mentions(m, {"CONNACK return code", "MQTT error [4]", "MQTT error [5]", "Not authorized", "not authorised"})) {
    return fail(CheckBroker, detail,
                fmt::format("the broker refused the gateway's token: copy it again from the cloud console into "
                            "token: in {}",
                            f.configPath));
  }
  std::string hostPort = g.mqtt.endpoint;
  // An endpoint without a port is shown with 443, the default for wss, so that firewall advice
  // names the port to open.
  if (hostPort.find(':') == std::string::npos) hostPort += ":443";
  // Paho says the same for a broker out of reach and for one whose
  // certificate is not trusted; an HTTPS request to it tells them apart.
  cloud::HttpClient http(cloud::HttpClientOptions{.connectTimeout = opts.mqtt.connectTimeout});
  cloud::HttpRequest probe;
  probe.url = "https://" + g.mqtt.endpoint + "/";
  auto answer = http.send(probe);
  // The status is not looked at: an answer of any kind shows that name resolution, the connection
  // and the TLS handshake work, which leaves the WebSocket or MQTT step as the likely trouble.
  if (answer) {
    return fail(CheckBroker, detail + " (its TLS handshake succeeds)",
                "the broker took the connection but not the MQTT session: a proxy may not pass WebSockets; "
                "otherwise report this output to support");
  }
  // The advice comes from the HTTPS error, not from Paho's text, because only the former separates
  // an unreachable host from a certificate problem.
  return fail(CheckBroker, detail + " (HTTPS to it: " + answer.error().message() + ")",
              connectionFix(answer.error().message(), hostPort));
}

// Gathers a query's output in memory. Lines are joined as they come, with no separator added, so
// checkDatabase strips a line feed from the end.
struct CollectLines final : LineSink {
  std::string lines;
  Error write(std::string_view line) override {
    lines.append(line);
    return {};
  }
};

constexpr const char* providerFix =
    "install the database provider the connection names on this machine (for Access files the Microsoft Access "
    "Database Engine, in the 32-bit edition the agent runs as)";

// Matches texts from several database clients, tested from the top with the first match winning.
// An unknown message gets general advice.
std::string databaseFix(std::string_view m) {
  if (mentions(m, {"Access denied", "Login failed", "password authentication", "Authentication"})) {
    return "the database refused the user or the password: correct them in connection_url";
  }
  if (mentions(m, {"Unknown database", "Cannot open database"})) {
    return "the database named in connection_url does not exist on that server";
  }
  if (mentions(m, {"Can't connect", "Connection refused", "Unknown server host", "Unknown MySQL server host",
                   "Lost connection", "timed out", "Unable to connect", "unavailable", "No route"})) {
    return "start the database server, or correct the host and port in connection_url; a firewall may block them";
  }
  if (mentions(m, {"Can't open lib", "Data source name not found"})) return providerFix;
  if (mentions(m, {"Access database file", "no Access database file"})) {
    return "point connection_url at an existing Access file that this service's account can read";
  }
  return "check connection_url and that the database accepts connections from this machine";
}

// The provider's own words are in the language of the Windows installation:
// what it means comes from the error's kind.
std::string databaseFix(const Error& err) {
  // The kind is tested before the text, since a translated message would match none of the English
  // words.
  if (err.is(ErrorKind::ProviderNotFound)) return providerFix;
  return databaseFix(err.message());
}

// "pohoda" with a folder: every job names its Access file there, so each is
// opened with the provider a job would use, as the account that runs this.
CheckResult checkAccessFolder(const CheckOptions& opts, const std::string& folder) {
  // With an error_code, a path that is missing or cannot be examined makes is_directory return
  // false instead of throwing, and so becomes a failed check.
  std::error_code ec;
  const auto path = std::filesystem::u8path(folder);
  if (!std::filesystem::is_directory(path, ec)) {
    return fail(CheckDatabase, fmt::format("{}: no such folder", folder),
                "point connection_url at the folder that holds the Pohoda (Access) files");
  }
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(path, ec)) {
    // u8string: string() would convert to the ANSI code page on Windows,
    // which cannot hold every name in the folder.
    std::u8string ext = e.path().extension().u8string();
    // Lower-cased so that "DATA.MDB" counts as well as "data.mdb". The cast keeps each value in
    // the range tolower accepts.
    for (char8_t& c : ext) c = static_cast<char8_t>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == u8".mdb" || ext == u8".accdb") {
      const auto u8 = e.path().filename().u8string();
      // Copies the UTF-8 bytes unchanged into a plain string, the form the connection string
      // builder and the report take.
      files.emplace_back(u8.begin(), u8.end());
    }
  }
  // Set when the folder exists but could not be opened for listing. It is tested before the empty
  // list, which would otherwise be blamed on a wrong folder.
  if (ec) {
    return fail(CheckDatabase, fmt::format("{}: {}", folder, ec.message()),
                "give the service's account read access to the folder");
  }
  // Without this test an empty folder would pass, as no file in it would have failed.
  if (files.empty()) {
    return fail(CheckDatabase, fmt::format("folder {} holds no Access file (.mdb, .accdb)", folder),
                "point connection_url at the folder that holds the Pohoda (Access) files");
  }
  // Directory order is unspecified. Sorting keeps the report the same from run to run, and with it
  // the first error, which decides the advice.
  std::sort(files.begin(), files.end());
  std::vector<std::string> failures;
  Error first;
  for (const auto& name : files) {
    auto connString = db::buildDatabaseConnectionString("pohoda", folder, name);
    // A connection string that cannot be built counts as that file's failure, and the loop goes
    // on, so one bad file does not hide the state of the others.
    Error err = connString ? opts.openDatabase("adodb", *connString) : connString.error();
    if (!err) continue;
    failures.push_back(fmt::format("{}: {}", name, err.message()));
    // Moved only after its message was copied into the list above; the order of these two lines
    // matters.
    if (!first) first = std::move(err);
  }
  if (failures.empty()) {
    return pass(CheckDatabase, fmt::format("folder {}: opened each of its {} Access file(s) with the provider", folder,
                                           files.size()));
  }
  std::string detail = fmt::format("folder {}: {} of {} Access file(s) cannot be opened", folder, failures.size(),
                                   files.size());
  for (const auto& f : failures) detail += "; " + f;
  // The detail lists every failure, but the advice follows the first one alone.
  return fail(CheckDatabase, detail, databaseFix(first));
}

CheckResult checkDatabase(const CheckOptions& opts, const Findings& f) {
  if (!f.config) return skip(CheckDatabase, "needs a valid configuration");
  const Config& c = *f.config;
  // For this driver, a connection_url with neither "Provider=" nor "Driver=" is taken as a folder
  // path. With either one it is a full connection string and is tested like any other.
  if (c.Driver == "pohoda" && !contains(c.ConnectionURL, "Provider=") && !contains(c.ConnectionURL, "Driver=")) {
    return checkAccessFolder(opts, c.ConnectionURL);
  }
  // Only this masked form may go into the report; the original is kept for connecting.
  const std::string shown = db::maskConnectionPasswords(c.Driver, c.ConnectionURL);
  auto [ctx, cancel] = withTimeout(Context(), opts.timeout);
  CollectLines answer;
  const Error err = ExecuteSQL(ctx, c.Driver, c.ConnectionURL, "SELECT 1", answer);
  cancel();
  if (err) return fail(CheckDatabase, fmt::format("{} ({}): {}", shown, c.Driver, err.message()), databaseFix(err));

  // The version is extra information, asked over a connection of its own. If it cannot be had, the
  // check still passes and says "not reported".
  std::string version = "not reported";
  if (auto conn = db::open(actualDriverFor(c.Driver), c.ConnectionURL); conn.ok()) {
    if (auto v = (*conn)->serverVersion(); v.ok() && !v->empty()) version = *v;
  }
  std::string line = answer.lines;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return pass(CheckDatabase, fmt::format("{} ({}) answered SELECT 1 with {}; server {}", shown, c.Driver, line, version));
}

std::string describeProxy(const std::string& url) {
  const platform::ProxyDecision d = platform::decideProxy(url);
  // Three outcomes: a proxy with the setting it came from, a direct route because a setting
  // exempts the host, or a direct route with no setting involved. Credentials in the proxy's
  // address are masked before it is shown.
  if (d.proxy) return fmt::format("through {} ({})", platform::maskProxyCredentials(*d.proxy), d.setting);
  if (!d.setting.empty()) return fmt::format("direct ({} exempts the host)", d.setting);
  return "direct";
}

// Never skipped, since the API's origin is known without a configuration. Only the certificate
// settings can make it fail; the proxy routes are just described.
CheckResult checkProxyAndCa(cloud::ApiClient& api, const Findings& f) {
  std::vector<std::string> parts;
  parts.push_back("API " + describeProxy(api.origin()));
  if (!f.brokerUrl.empty()) parts.push_back("broker " + describeProxy(f.brokerUrl));

  std::vector<std::string> problems;
  bool anyCa = false;
  // A variable that is set but empty counts as unset.
  if (auto file = platform::getEnv("SSL_CERT_FILE"); file && !file->empty()) {
    // Set even if the file turns out to be unreadable, so that the report does not name the
    // system's store while the variable is in force.
    anyCa = true;
    parts.push_back("CA file " + *file + " (SSL_CERT_FILE)");
    if (!platform::File::openRead(*file)) problems.push_back("SSL_CERT_FILE names " + *file + ", which cannot be read");
  }
  if (auto dir = platform::getEnv("SSL_CERT_DIR"); dir && !dir->empty()) {
    anyCa = true;
    parts.push_back("CA folder " + *dir + " (SSL_CERT_DIR)");
    std::error_code ec;
    if (!std::filesystem::is_directory(std::filesystem::u8path(*dir), ec)) {
      problems.push_back("SSL_CERT_DIR names " + *dir + ", which is no folder");
    }
  }
  if (!anyCa) parts.push_back("CA: the system's trust store");

  std::string detail;
  for (const auto& p : parts) {
    if (!detail.empty()) detail += "; ";
    detail += p;
  }
  if (problems.empty()) return pass(CheckProxy, detail);
  std::string why;
  // Each problem brings its own separator, because detail already holds at least the API part.
  for (const auto& p : problems) why += "; " + p;
  return fail(CheckProxy, detail + why,
              "point SSL_CERT_FILE at a readable PEM bundle and SSL_CERT_DIR at a folder of hashed certificates, or "
              "unset them to use the system's trust store");
}

CheckResult checkClock(const Findings& f) {
  if (f.answer.status == 0) return skip(CheckClock, "needs an answer from the cloud API");
  const auto server = cloud::parseHttpDate(f.answer.date);
  if (!server) {
    return skip(CheckClock, f.answer.date.empty() ? "the API's answer carried no Date header"
                                                  : "the API's Date header cannot be read: " + f.answer.date);
  }
  // The Date header counts whole seconds: the server's clock read somewhere
  // in the second it names, taken here as its middle.
  const auto skew = std::chrono::round<std::chrono::seconds>(f.answeredAt - (*server + std::chrono::milliseconds(500)));
  // A positive skew means that this machine is ahead. For example, a Date of 12:00:00 is taken as
  // 12:00:00.5, so an answer at 12:00:07.9 gives 7.4 seconds, rounded to 7 ahead.
  const auto size = std::chrono::abs(skew);
  const std::string amount = gotext::formatDuration(size);
  const char* side = skew.count() > 0 ? "ahead of" : "behind";
  if (size <= MaxClockSkew) {
    // One second is within what the header's whole seconds and the rounding can produce, so no
    // direction is claimed for it.
    if (size <= std::chrono::seconds(1)) return pass(CheckClock, "in step with the API's clock (Date header)");
    return pass(CheckClock, fmt::format("{} {} the API's clock (Date header)", amount, side));
  }
  return fail(CheckClock,
              fmt::format("this machine's clock is {} {} the API's (Date: {}); over {} breaks presigned URLs and TLS",
                          amount, side, f.answer.date, gotext::formatDuration(MaxClockSkew)),
              "set the clock right and keep it synchronised (Windows: w32tm /resync; Linux: timedatectl set-ntp true)");
}

}  // namespace

// A skipped check counts against the report just as a failed one does: only a full set of passes
// is a pass.
bool CheckReport::passed() const {
  return std::all_of(results.begin(), results.end(), [](const CheckResult& r) { return r.verdict == Verdict::Pass; });
}

std::string redactSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    // An empty secret would match at every position and the loop would not end; very short ones
    // would blank out ordinary text.
    if (s.size() < 4) continue;
    // The search resumes after the three asterisks just written, so the replacement is not
    // searched again.
    for (auto at = text.find(s); at != std::string::npos; at = text.find(s, at + 3)) text.replace(at, s.size(), "***");
  }
  return text;
}

CheckReport runChecks(const CheckOptions& given) {
  CheckOptions opts = given;
  // The default connects and pings. Only the folder check goes through this hook; other
  // connections are tested by running a query.
  if (!opts.openDatabase) {
    opts.openDatabase = [](const std::string& driver, const std::string& connString) -> Error {
      auto conn = db::open(driver, connString);
      if (!conn) return conn.error();
      return (*conn)->ping();
    };
  }
  Findings f;
  cloud::ApiClient& api = opts.api ? *opts.api : cloud::sharedApiClient();
  CheckReport report;
  // The order of these calls is fixed by Findings: the API check needs the configuration, the
  // broker check needs the gateway, and the last two need what those calls left behind.
  report.results.push_back(checkConfiguration(opts.configPaths.empty() ? getConfigPaths() : opts.configPaths, f));
  report.results.push_back(checkApi(opts, api, f));
  report.results.push_back(checkBroker(opts, f));
  report.results.push_back(checkDatabase(opts, f));
  report.results.push_back(checkProxyAndCa(api, f));
  report.results.push_back(checkClock(f));
  report.configPath = f.configPath;

  // Without a configuration the only entry is an empty string, which redactSecrets passes over.
  const std::vector<std::string> secrets{f.config ? f.config->Token : std::string()};
  for (auto& r : report.results) {
    // Done once here for all results, because error texts from libraries are copied into details
    // and could repeat the token.
    r.detail = redactSecrets(std::move(r.detail), secrets);
    r.fix = redactSecrets(std::move(r.fix), secrets);
  }
  return report;
}

}  // namespace velto::manager

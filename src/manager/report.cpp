#include "manager/report.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/json.h"
#include "core/json_writer.h"

namespace velto::manager {

std::string_view verdictKey(Verdict v) {
  switch (v) {
    case Verdict::Pass: return "pass";
    case Verdict::Fail: return "fail";
    case Verdict::Skip: return "skip";
  }
  return "?";
}

std::string verdictWord(Verdict v) {
  std::string word(verdictKey(v));
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return word;
}

std::string formatText(const CheckReport& report) {
  std::size_t width = 0;
  for (const auto& r : report.results) width = std::max(width, r.name.size());
  std::string out;
  if (!report.account.empty()) out += fmt::format("Checks ran as {}.\n", report.account);
  std::size_t failed = 0, skipped = 0;
  for (const auto& r : report.results) {
    out += fmt::format("{}  {:<{}}  {}\n", verdictWord(r.verdict), r.name, width, r.detail);
    if (!r.fix.empty()) out += fmt::format("      {:<{}}  fix: {}\n", "", width, r.fix);
    failed += r.verdict == Verdict::Fail;
    skipped += r.verdict == Verdict::Skip;
  }
  if (failed == 0 && skipped == 0) {
    out += "All checks passed.\n";
  } else {
    out += fmt::format("{} failed, {} skipped: try the fixes above, then run the check again.\n", failed, skipped);
  }
  return out;
}

std::string formatJson(const CheckReport& report) {
  std::string out;
  json::Writer w(out, "  ");
  w.beginObject();
  w.key("passed");
  w.boolean(report.passed());
  w.key("config");
  w.str(report.configPath);
  if (!report.account.empty()) {
    w.key("account");
    w.str(report.account);
  }
  w.key("checks");
  w.beginArray();
  for (const auto& r : report.results) {
    w.beginObject();
    w.key("name");
    w.str(r.name);
    w.key("verdict");
    w.str(verdictKey(r.verdict));
    w.key("detail");
    w.str(r.detail);
    if (!r.fix.empty()) {
      w.key("fix");
      w.str(r.fix);
    }
    w.endObject();
  }
  w.endArray();
  w.endObject();
  out.push_back('\n');
  return out;
}

Result<CheckReport> parseJson(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return Error::wrap("the check's report cannot be read", doc.error());
  const json::Value root = doc->root();
  const json::Value checks = root.find("checks");
  if (checks.kind() != json::Kind::Array) return Error::make("the check's report has no list of checks");
  CheckReport report;
  report.configPath = root.find("config").str();
  report.account = root.find("account").str();
  for (std::size_t i = 0; i < checks.size(); ++i) {
    const json::Value c = checks.at(i);
    CheckResult r{std::string(c.find("name").str()), Verdict::Skip, std::string(c.find("detail").str()),
                  std::string(c.find("fix").str())};
    const std::string_view verdict = c.find("verdict").str();
    if (verdict == verdictKey(Verdict::Pass)) {
      r.verdict = Verdict::Pass;
    } else if (verdict == verdictKey(Verdict::Fail)) {
      r.verdict = Verdict::Fail;
    } else if (verdict != verdictKey(Verdict::Skip) || r.name.empty()) {
      return Error::make(fmt::format("the check's report has a check without a name or verdict (#{})", i + 1));
    }
    report.results.push_back(std::move(r));
  }
  return report;
}

}  // namespace velto::manager

#include "manager/report.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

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

}  // namespace velto::manager

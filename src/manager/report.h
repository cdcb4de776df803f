// How the manager shows a check report: aligned lines for a person, one JSON
// document for scripts.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

#include "manager/check.h"

namespace velto::manager {

// "pass", "fail", "skip", and in capitals.
std::string_view verdictKey(Verdict v);
std::string verdictWord(Verdict v);

// A first line naming the account when the report names one, then one line per check ("FAIL  broker        detail"), each failure followed by
// an indented "fix: ..." line, then a closing line.
std::string formatText(const CheckReport& report);

// {"passed":..,"config":..,"account":..,"checks":[{"name","verdict","detail","fix"},..]},
// indented, with a final line feed. "account" and "fix" only where there is one.
std::string formatJson(const CheckReport& report);

// The report formatJson wrote, read back (how the manager gets the results
// of checks run in another account).
Result<CheckReport> parseJson(std::string_view text);

}  // namespace velto::manager

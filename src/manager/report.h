// How the manager shows a check report: aligned lines for a person, one JSON
// document for scripts.
#pragma once

#include <string>

#include "manager/check.h"

namespace velto::manager {

// "pass", "fail", "skip", and in capitals.
std::string_view verdictKey(Verdict v);
std::string verdictWord(Verdict v);

// One line per check ("FAIL  broker        detail"), each failure followed by
// an indented "fix: ..." line, then a closing line.
std::string formatText(const CheckReport& report);

// {"passed":..,"config":..,"checks":[{"name","verdict","detail","fix"},..]},
// indented, with a final line feed. "fix" only where there is one.
std::string formatJson(const CheckReport& report);

}  // namespace velto::manager

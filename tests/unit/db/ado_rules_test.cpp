/*
 * Pins down two rules of the ADO client: a deadline turned into a command timeout in whole
 * seconds, and a failed COM call's code and text turned into an Error. Both tests walk a table and
 * compare results only, so they need neither a database nor a provider.
 */
#include "db/ado_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace velto::db::ado {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(AdoRulesTest, CommandTimeoutFromTheDeadline) {
  // The current time is passed in, not read, so the results are exact: now + 1s + 1ns gives 2 on
  // every run.
  const Clock::time_point now{std::chrono::hours(1000)};
  struct Case {
    const char* what;
    std::optional<Clock::time_point> deadline;
    long want;
  };
  const Case cases[] = {
      {"no deadline: no limit", std::nullopt, 0},
      {"passed deadline: never 0, which would mean no limit", now - 5s, 1},
      {"deadline now", now, 1},
      {"a millisecond left", now + 1ms, 1},
      {"exactly one second", now + 1s, 1},
      {"rounded up", now + 1s + 1ns, 2},
      {"rounded up from a half", now + 1500ms, 2},
      {"the job's hour", now + 1h, 3600},
      {"beyond ADO's 32-bit long", now + std::chrono::hours(24 * 365 * 100), std::numeric_limits<std::int32_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(commandTimeoutSeconds(c.deadline, now), c.want) << c.what;
}

TEST(AdoRulesTest, FailureCarriesItsCodeAndKind) {
  struct Case {
    std::uint32_t code;
    const char* text;
    // True when the text is the provider's own. With 0x80004005 the row with false is
    // ProviderUnspecified and the one with true is Other.
    bool ownWords;
    const char* message;
    ErrorKind kind;
  };
  const Case cases[] = {
      {0x800A0E7A, "Provider cannot be found. It may not be properly installed.", true,
       "Provider cannot be found. It may not be properly installed. (0x800A0E7A)", ErrorKind::ProviderNotFound},
      {0x800A0E7A, "Poskytovatele nelze nalézt.", true, "Poskytovatele nelze nalézt. (0x800A0E7A)",
       ErrorKind::ProviderNotFound},
      {0x80040154, "Class not registered", false, "Class not registered (0x80040154)", ErrorKind::ProviderNotFound},
      {0x800401F3, "Invalid class string", false, "Invalid class string (0x800401F3)", ErrorKind::ProviderNotFound},
      {0x80004005, "Unbekannter Fehler", false, "Unbekannter Fehler (0x80004005)", ErrorKind::ProviderUnspecified},
      // The provider said what went wrong: nothing to add.
      {0x80004005, "Could not find file 'C:\\x.mdb'.", true, "Could not find file 'C:\\x.mdb'. (0x80004005)",
       ErrorKind::Other},
      {0x80040E37, "", false, "0x80040E37", ErrorKind::Undescribed},
      {0x80040E37, "Tabulka 'x' neexistuje.", true, "Tabulka 'x' neexistuje. (0x80040E37)", ErrorKind::Other},
  };
  // The code, not the wording, makes 0x800A0E7A ProviderNotFound, in English and in Czech alike.
  // An empty text leaves the bare code as the message, without parentheses.
  for (const auto& c : cases) {
    const Error err = comFailure(c.code, c.text, c.ownWords);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(err.kind(), c.kind) << c.message;
  }
}

}  // namespace
}  // namespace velto::db::ado

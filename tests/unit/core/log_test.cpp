/*
 * Captures log lines through a replaced sink and checks that each one gets a date and time prefix
 * and ends in a single line feed.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace velto {
namespace {

TEST(Log, PrefixAndSingleLineFeed) {
  std::vector<std::string> lines;
  log::setSink([&](std::string_view l) { lines.emplace_back(l); });
  log::print("hello");
  log::print("already ended\n");
  log::printf("n={} s={}", 3, "x");
  log::setSink({});
  ASSERT_EQ(lines.size(), 3u);
  const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_search(l, prefix)) << l;
  // The prefix takes 20 characters: 10 for the date, 8 for the time and two blanks.
  EXPECT_EQ(lines[0].substr(20), "hello\n");
  EXPECT_EQ(lines[1].substr(20), "already ended\n");
  EXPECT_EQ(lines[2].substr(20), "n=3 s=x\n");
}

}  // namespace
}  // namespace velto

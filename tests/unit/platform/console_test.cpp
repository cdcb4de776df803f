#include "platform/console.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace velto::platform {
namespace {

TEST(Console, ConstantsHaveTheConsoleApiValues) {
  EXPECT_EQ(STD_INPUT_HANDLE, 0xFFFFFFF6u);
  EXPECT_EQ(ENABLE_INSERT_MODE, 0x20u);
  EXPECT_EQ(ENABLE_QUICK_EDIT_MODE, 0x40u);
  EXPECT_EQ(ENABLE_EXTENDED_FLAGS, 0x80u);
}

TEST(Console, QuickEditOffKeepsEveryOtherBit) {
  struct Case {
    std::uint32_t in, want;
  };
  // 0x01 processed, 0x02 line, 0x04 echo, 0x08 window, 0x10 mouse input,
  // 0x100 auto position, 0x200 virtual terminal input.
  const Case cases[] = {
      {0x0000, 0x0080},
      {0x01F7, 0x0197},  // a typical console: quick edit and insert on
      {0x0060, 0x0080},
      {0x0080, 0x0080},
      {0x031F, 0x039F},
      {0xFFFFFFFF, 0xFFFFFF9F},
  };
  for (const auto& c : cases) EXPECT_EQ(quickEditOffMode(c.in), c.want) << std::hex << c.in;
}

}  // namespace
}  // namespace velto::platform

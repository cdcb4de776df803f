/*
 * Checks that wrapping an Error prepends text while keeping the cause chain and the kind, and that
 * Result holds either a value or an error.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(Error, WrapKeepsCauseAndKind) {
  const Error root = Error::make("context deadline exceeded", ErrorKind::DeadlineExceeded);
  const Error mid = Error::wrap("error iterating rows", root);
  const Error top = Error::wrap("SQL execution error", mid);
  EXPECT_EQ(top.message(), "SQL execution error: error iterating rows: context deadline exceeded");
  // The kind set on the innermost error is still found through two wraps.
  EXPECT_TRUE(top.is(ErrorKind::DeadlineExceeded));
  EXPECT_FALSE(top.is(ErrorKind::Canceled));
  EXPECT_EQ(top.cause().message(), mid.message());
  EXPECT_EQ(top.cause().cause().message(), "context deadline exceeded");
  EXPECT_FALSE(root.cause());
  EXPECT_FALSE(Error());
  // An empty Error is no failure, so it matches not even the general kind.
  EXPECT_FALSE(Error().is(ErrorKind::Other));
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  Result<int> bad = errorf("bad {}", 1);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_FALSE(good.error());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "bad 1");
  EXPECT_EQ(fmt::format("{}", bad.error()), "bad 1");
}

}  // namespace
}  // namespace velto

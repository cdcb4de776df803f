// A deadline that ends a long read through the real FreeTDS driver. The
// client's calls of SQLCancel and SQLGetDiagRec go through the two below on
// their way to unixODBC: a read of the diagnostics is slowed, so that a
// cancel from the context's thread falls inside one unless the client keeps
// them apart, and every cancel that does is counted. (FreeTDS frees a
// statement's diagnostics when it is cancelled between calls.)
#include <dlfcn.h>
#include <sql.h>
#include <sqlext.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/context.h"
#include "db/cell_text.h"
#include "db/fake_tds_server.h"
#include "db/odbc_client.h"

namespace {

std::atomic<int> diagReads{0};
std::atomic<int> cancels{0};
std::atomic<int> cancelsDuringDiagRead{0};

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" SQLRETURN SQL_API SQLGetDiagRec(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record, SQLCHAR* state,
                                           SQLINTEGER* native, SQLCHAR* message, SQLSMALLINT capacity,
                                           SQLSMALLINT* length) {
  static const auto real = next<decltype(&SQLGetDiagRec)>("SQLGetDiagRec");
  ++diagReads;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const SQLRETURN rc = real(type, handle, record, state, native, message, capacity, length);
  --diagReads;
  return rc;
}

extern "C" SQLRETURN SQL_API SQLCancel(SQLHSTMT stmt) {
  static const auto real = next<decltype(&SQLCancel)>("SQLCancel");
  ++cancels;
  if (diagReads > 0) ++cancelsDuringDiagRead;
  return real(stmt);
}

namespace velto::db::odbc {
namespace {

// Rows of long values without end, each read in pieces with a truncation
// warning (read from the diagnostics) after every piece but the last; the
// deadline comes at another moment in each round, on a connection of its
// own as a job has (after a cancel FreeTDS may leave an acknowledgement for
// the next statement on the same connection).
TEST(OdbcCancelTest, DeadlineDuringALongRead) {
  testing::FakeTdsServer server;
  for (int round = 0; round < 20; ++round) {
    const auto after = std::chrono::milliseconds(40 + round % 5 * 15);
    SCOPED_TRACE(fmt::format("round {}, deadline after {} ms", round, after.count()));
    auto conn = openSqlServer(fmt::format("server=127.0.0.1,{};user id=u;password=p;encrypt=disable", server.port()));
    ASSERT_TRUE(conn.ok());
    ASSERT_FALSE((*conn)->ping());
    auto [ctx, cancel] = withTimeout(Context(), after);
    auto got = fetchRows(**conn, "SELECT v FROM velto_endless", ctx);
    cancel();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "context deadline exceeded");
  }
  EXPECT_TRUE(server.attended());
  EXPECT_GT(cancels.load(), 0);
  EXPECT_EQ(cancelsDuringDiagRead.load(), 0) << "of " << cancels.load() << " cancels";
}

}  // namespace
}  // namespace velto::db::odbc

// The ADO client's control of a statement, driven through a stand-in for
// ADO's objects (Wine has no ADO): the apartment, the asynchronous statement
// and its cancel, and the time-outs handed to ADO.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/context.h"
#include "db/ado_client.h"
#include "db/ado_rules.h"
#include "db/win32/ado_session.h"
#include "extract/sql.h"

namespace velto::db::ado {
namespace {

using namespace std::chrono_literals;

// What the stand-in sessions of one test do and saw.
struct Provider {
  std::chrono::milliseconds runFor{0};  // of every statement but the connection test's
  Error failure;                        // a statement's failure, reported once it has finished
  std::atomic<int> started{0};
  int runAlongside = 0;  // a statement runs until this many have started

  std::mutex m;
  std::vector<long> connectionTimeouts, commandTimeouts;
  std::vector<bool> singleThreaded;  // the apartment of each opening thread
  std::vector<DWORD> openThreads, cancelThreads;
};

class FakeSession final : public Session {
 public:
  explicit FakeSession(Provider& p) : p_(p) {}

  Error open(long connectionTimeoutSeconds) override {
    APTTYPE type{};
    APTTYPEQUALIFIER qualifier{};
    // The first single-threaded apartment of a process is its main one.
    const bool sta = SUCCEEDED(CoGetApartmentType(&type, &qualifier)) &&
                     (type == APTTYPE_STA || type == APTTYPE_MAINSTA);
    std::lock_guard lock(p_.m);
    p_.connectionTimeouts.push_back(connectionTimeoutSeconds);
    p_.singleThreaded.push_back(sta);
    p_.openThreads.push_back(GetCurrentThreadId());
    return {};
  }

  Error start(std::string_view sql, long commandTimeoutSeconds) override {
    {
      std::lock_guard lock(p_.m);
      p_.commandTimeouts.push_back(commandTimeoutSeconds);
    }
    testQuery_ = sql == "SELECT 1";
    if (!testQuery_) ++p_.started;
    until_ = std::chrono::steady_clock::now() + (testQuery_ ? 0ms : p_.runFor);
    canceled_ = false;
    return {};
  }

  Result<bool> executing() override {
    if (canceled_ || testQuery_) return false;
    if (p_.runAlongside && p_.started < p_.runAlongside) return std::chrono::steady_clock::now() < until_;
    return !p_.runAlongside && std::chrono::steady_clock::now() < until_;
  }

  Error cancel() override {
    canceled_ = true;
    std::lock_guard lock(p_.m);
    p_.cancelThreads.push_back(GetCurrentThreadId());
    return {};
  }

  Result<std::unique_ptr<Rows>> result(const Context&) override {
    if (canceled_) return comFailure(0x800A0E80, "Operation has been cancelled by the user.", true);
    if (!testQuery_ && p_.runAlongside && p_.started < p_.runAlongside) {
      return Error::make("the other statement never ran alongside");
    }
    if (!testQuery_ && p_.failure) return p_.failure;
    return std::unique_ptr<Rows>(std::make_unique<NoRows>());
  }

 private:
  Provider& p_;
  bool testQuery_ = false, canceled_ = false;
  std::chrono::steady_clock::time_point until_;
};

SessionFactory sessionsOf(Provider& p) {
  return [&p](const std::string&) { return std::make_unique<FakeSession>(p); };
}

class NullSink final : public LineSink {
 public:
  Error write(std::string_view) override { return {}; }
};

// A Pohoda extraction's query step on a thread of its own, as a job runs it.
Error extractOnWorker(Provider& p, const Context& ctx, DWORD* worker = nullptr) {
  Error err;
  std::thread t([&] {
    if (worker) *worker = GetCurrentThreadId();
    NullSink sink;
    auto opener = [&p](std::string_view, std::string_view connString) { return openWith(connString, sessionsOf(p)); };
    err = executeSQLWith(opener, ctx, "pohoda", "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=C:\\x.mdb",
                         "SELECT * FROM Orders", sink);
  });
  t.join();
  return err;
}

TEST(AdoClientTest, StatementOutcomes) {
  struct Case {
    const char* what;
    std::chrono::milliseconds runFor;
    std::optional<std::chrono::milliseconds> deadline, cancelAfter;
    Error failure;
    std::string want;
    bool canceled;
  };
  const Case cases[] = {
      {"deadline during a long statement", 60s, 300ms, std::nullopt, {}, "query execution timed out", true},
      {"service stop during a long statement", 60s, std::nullopt, 300ms, {},
       "error executing query: context canceled", true},
      {"statement fails after running", 100ms, 60s, std::nullopt,
       comFailure(0x80040E37, "Tabulka 'Orders' neexistuje.", true),
       "error executing query: Tabulka 'Orders' neexistuje. (0x80040E37)", false},
      {"statement finishes", 100ms, 60s, std::nullopt, {}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Provider p;
    p.runFor = c.runFor;
    p.failure = c.failure;
    const CancelableContext job =
        c.deadline ? withTimeout(Context::background(), *c.deadline) : withCancel(Context::background());
    std::thread stopper;
    if (c.cancelAfter) {
      stopper = std::thread([&job, after = *c.cancelAfter] {
        std::this_thread::sleep_for(after);
        job.cancel();
      });
    }
    const auto began = std::chrono::steady_clock::now();
    DWORD worker = 0;
    const Error err = extractOnWorker(p, job.ctx, &worker);
    const auto took = std::chrono::steady_clock::now() - began;
    if (stopper.joinable()) stopper.join();
    job.cancel();

    EXPECT_EQ(err.message(), c.want);
    // Far sooner than the statement would have taken.
    EXPECT_LT(took, 10s);
    if (c.canceled) {
      // Cancelled by the thread that owns the connection, not from elsewhere.
      EXPECT_EQ(p.cancelThreads, std::vector<DWORD>{worker});
    } else {
      EXPECT_TRUE(p.cancelThreads.empty());
    }
  }
}

TEST(AdoClientTest, TimeOutsFollowTheJobsDeadline) {
  struct Case {
    const char* what;
    std::optional<std::chrono::seconds> deadline;
    long want;
  };
  const Case cases[] = {
      // Not 30 seconds, ADO's default, which would end long extractions.
      {"no deadline: no limit", std::nullopt, 0},
      {"the seconds left, rounded up", 90s, 90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Provider p;
    const CancelableContext job =
        c.deadline ? withTimeout(Context::background(), *c.deadline) : withCancel(Context::background());
    auto conn = openWith("Provider=x", sessionsOf(p));
    ASSERT_TRUE(conn);
    // Opened by the query: bounded like the statement.
    auto rows = (*conn)->query(job.ctx, "SELECT 1");
    job.cancel();
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(p.commandTimeouts, std::vector<long>{c.want});
    EXPECT_EQ(p.connectionTimeouts, std::vector<long>{c.want});
  }
  // The connection test has no deadline and keeps the provider's.
  Provider p;
  auto conn = openWith("Provider=x", sessionsOf(p));
  ASSERT_TRUE(conn);
  EXPECT_FALSE((*conn)->ping());
  EXPECT_EQ(p.connectionTimeouts, std::vector<long>{0});
}

TEST(AdoClientTest, EachConnectionHasASingleThreadedApartmentOnItsThread) {
  Provider p;
  HRESULT after = E_UNEXPECTED;
  std::thread t([&] {
    {
      auto conn = openWith("Provider=x", sessionsOf(p));
      ASSERT_TRUE(conn);
      EXPECT_FALSE((*conn)->ping());
    }
    // Left again when the connection goes: the thread may enter another
    // apartment afresh (S_OK, not S_FALSE or RPC_E_CHANGED_MODE).
    after = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (SUCCEEDED(after)) CoUninitialize();
  });
  t.join();
  EXPECT_EQ(p.singleThreaded, std::vector<bool>{true});
  EXPECT_EQ(after, S_OK);
}

TEST(AdoClientTest, TwoJobsRunSideBySide) {
  Provider p;
  p.runFor = 20s;  // how long one waits for the other at most
  p.runAlongside = 2;
  const CancelableContext job = withTimeout(Context::background(), 60s);
  Error first, second;
  std::thread a([&] { first = extractOnWorker(p, job.ctx); });
  std::thread b([&] { second = extractOnWorker(p, job.ctx); });
  a.join();
  b.join();
  job.cancel();
  EXPECT_FALSE(first) << first.message();
  EXPECT_FALSE(second) << second.message();
  ASSERT_EQ(p.openThreads.size(), 2u);
  EXPECT_NE(p.openThreads[0], p.openThreads[1]);
  EXPECT_EQ(p.singleThreaded, (std::vector<bool>{true, true}));
}

}  // namespace
}  // namespace velto::db::ado

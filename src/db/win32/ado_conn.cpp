// The ADO client's control of a statement. ADO's objects are apartment
// threaded: the thread that opens the connection enters a single-threaded
// apartment of its own, so that the objects live on it (jobs run side by side,
// field reads stay on the thread), and a statement runs asynchronously while
// this thread watches the job's context and cancels it itself.
#include <windows.h>
#include <objbase.h>

#include <chrono>
#include <optional>

#include "core/context.h"
#include "db/ado_rules.h"
#include "db/win32/ado_session.h"

namespace velto::db::ado {
namespace {

// How often a running statement is looked at.
constexpr std::chrono::milliseconds PollInterval{20};

// COM for the calling thread in a single-threaded apartment, left on every
// way out. A thread already in the multithreaded apartment stays there.
class Apartment {
 public:
  Apartment() : ok_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
  ~Apartment() {
    if (ok_) CoUninitialize();
  }
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;

 private:
  bool ok_;
};

// Waits while handing out the apartment's messages: COM calls into this
// apartment arrive as window messages.
void pumpFor(std::chrono::milliseconds d) {
  const DWORD r = MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(d.count()), QS_ALLINPUT,
                                              MWMO_INPUTAVAILABLE);
  if (r != WAIT_OBJECT_0) return;
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

class AdoConn final : public Conn {
 public:
  AdoConn(std::string connString, const SessionFactory& sessions)
      : connString_(std::move(connString)), session_(sessions(connString_)) {}

  Error ping() override { return connect(std::nullopt); }

  Result<std::unique_ptr<Rows>> query(const Context& ctx, std::string_view sql) override {
    if (ctx.done()) return ctx.err();
    if (Error err = connect(ctx.deadline())) return ctx.done() ? ctx.err() : err;
    if (Error err = session_->start(sql, commandTimeoutSeconds(ctx.deadline(), Clock::now()))) {
      return ctx.done() ? ctx.err() : err;
    }
    for (;;) {
      auto running = session_->executing();
      if (!running) return ctx.done() ? ctx.err() : running.error();
      if (!*running) break;
      if (ctx.done()) {
        // From the owning thread: nothing queues behind the statement.
        (void)session_->cancel();
        return ctx.err();
      }
      pumpFor(PollInterval);
    }
    auto rows = session_->result(ctx);
    if (!rows && ctx.done()) return ctx.err();
    return rows;
  }

 private:
  Error connect(std::optional<Clock::time_point> deadline) {
    if (connected_) return {};
    // Opening is bounded by the job's time like the statement.
    if (Error err = session_->open(commandTimeoutSeconds(deadline, Clock::now()))) return err;
    connected_ = true;
    return {};
  }

  Apartment apartment_;  // first in, last out: the session's objects live in it
  std::string connString_;
  std::unique_ptr<Session> session_;
  bool connected_ = false;
};

}  // namespace

Result<std::unique_ptr<Conn>> openWith(std::string_view connString, SessionFactory sessions) {
  return std::unique_ptr<Conn>(std::make_unique<AdoConn>(std::string(connString), sessions));
}

}  // namespace velto::db::ado

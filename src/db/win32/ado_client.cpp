/*
 * Runs SQL through ADO's late-bound COM objects and hands the results back as rows. ComSession
 * owns the connection and the statement in progress, AdoRows walks the resulting recordset, and
 * both make their COM calls through Object. The order matters: open, then start, then executing or
 * cancel while the statement runs, then result, which gives up the command. COM must be
 * initialised on the calling thread before open. Failed COM calls pass through comError, which
 * keeps the provider's own words where there are any.
 */
#include "db/ado_client.h"

#include <windows.h>
#include <oleauto.h>
#include <objbase.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/context.h"
#include "db/ado_rules.h"
#include "db/win32/ado_session.h"
#include "db/win32/ado_values.h"

namespace velto::db::ado {
namespace {

std::wstring widen(std::string_view s) {
  std::wstring out;
  // MultiByteToWideChar treats a length of zero as an error, so empty text returns before the
  // call.
  if (s.empty()) return out;
  // The first call only measures and the second one fills. The length is passed explicitly, so no
  // terminator is counted or written.
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  out.resize(static_cast<size_t>(n));
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The system's words for an HRESULT, in the installation's language; empty
// when it has none.
std::string systemText(HRESULT hr) {
  std::string text;
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the function stores a pointer to memory of its own in buf, hence the cast
  // and the LocalFree below. IGNORE_INSERTS keeps placeholders such as %1 as text, because no
  // arguments are supplied for them.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n && buf) appendNarrow(text, buf, n);
  if (buf) LocalFree(buf);
  return trimmed(std::move(text));
}

// `description` is what the provider said, empty when it said nothing.
Error describedError(HRESULT hr, std::string description) {
  std::string generic = systemText(hr);
  // A description that merely repeats the system's text does not count as the provider's own, and
  // comFailure is told which kind it gets.
  const bool own = !description.empty() && description != generic;
  return comFailure(static_cast<std::uint32_t>(hr), own ? std::move(description) : std::move(generic), own);
}

// A failed call: the provider's description when it raised one, else the
// system's words, and the HRESULT that the diagnostics go by. An exception's
// own code replaces DISP_E_EXCEPTION.
Error comError(HRESULT hr, EXCEPINFO* info) {
  std::string description;
  if (info) {
    // A provider may put off filling in the strings until asked, so this has to run before any of
    // them is read.
    if (info->pfnDeferredFillIn) (void)info->pfnDeferredFillIn(info);
    // When scode holds no failure, the HRESULT of the call itself stays in use.
    if (FAILED(info->scode)) hr = info->scode;
    description = trimmed(narrow(info->bstrDescription));
    // After a failed Invoke these strings belong to the caller. They are freed only once the
    // description has been copied out.
    SysFreeString(info->bstrSource);
    SysFreeString(info->bstrDescription);
    SysFreeString(info->bstrHelpFile);
  }
  return describedError(hr, std::move(description));
}

// A late-bound COM object.
class Object {
 public:
  Object() = default;
  // Takes over a reference the caller already holds and does not add one. A pointer that is only
  // borrowed needs an AddRef first, as in getObject. Objects can be moved but not copied, so each
  // reference is released once.
  explicit Object(IDispatch* p) : p_(p) {}
  Object(Object&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Object& operator=(Object&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ~Object() { reset(); }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  explicit operator bool() const { return p_ != nullptr; }
  IDispatch* get() const { return p_; }

  static Result<Object> create(const wchar_t* progId) {
    CLSID clsid;
    HRESULT hr = CLSIDFromProgID(progId, &clsid);
    if (FAILED(hr)) return comError(hr, nullptr);
    IDispatch* p = nullptr;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IDispatch,
                          reinterpret_cast<void**>(&p));
    if (FAILED(hr)) return comError(hr, nullptr);
    return Object(p);
  }

  // An id stays usable for the life of the object, so AdoRows looks up the ones it needs for each
  // row once and then calls invoke directly.
  Result<DISPID> id(const wchar_t* name) const {
    DISPID dispid = 0;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    const HRESULT hr = p_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &dispid);
    if (FAILED(hr)) return comError(hr, nullptr);
    return dispid;
  }

  // args in call order.
  Error invoke(DISPID dispid, WORD flags, std::vector<VARIANT> args, VARIANT* result) const {
    // IDispatch expects the last argument first. The VARIANTs are copied bit by bit, so strings in
    // them still belong to the caller, who frees them after the call.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params{};
    params.rgvarg = reversed.empty() ? nullptr : reversed.data();
    params.cArgs = static_cast<UINT>(reversed.size());
    DISPID named = DISPID_PROPERTYPUT;
    // A property assignment must pass the new value as an argument named DISPID_PROPERTYPUT, or
    // Invoke rejects it.
    if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
      params.rgdispidNamedArgs = &named;
      params.cNamedArgs = 1;
    }
    EXCEPINFO info{};
    const HRESULT hr = p_->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, &info, nullptr);
    // The exception details are filled in only for DISP_E_EXCEPTION; other failures have nothing
    // there to read or free.
    if (FAILED(hr)) return comError(hr, hr == DISP_E_EXCEPTION ? &info : nullptr);
    return {};
  }

  Error call(const wchar_t* name, WORD flags, std::vector<VARIANT> args, VARIANT* result) const {
    auto dispid = id(name);
    if (!dispid) return dispid.error();
    return invoke(*dispid, flags, std::move(args), result);
  }

  Result<Object> getObject(const wchar_t* name, std::vector<VARIANT> args = {}) const {
    Variant r;
    // Both flags are given because a late-bound member such as Item may be exposed as a property
    // or as a method.
    if (Error err = call(name, DISPATCH_PROPERTYGET | DISPATCH_METHOD, std::move(args), &r.v)) return err;
    if (r.v.vt != VT_DISPATCH || !r.v.pdispVal) return Error::make("unexpected value of " + narrowName(name));
    // The returned Object releases one reference when destroyed, so it needs one of its own.
    r.v.pdispVal->AddRef();
    return Object(r.v.pdispVal);
  }

  Result<long> getLong(const wchar_t* name) const {
    Variant r;
    if (Error err = call(name, DISPATCH_PROPERTYGET, {}, &r.v)) return err;
    // Converts in place, so a provider that answers with another numeric type, such as a 16-bit
    // integer, is accepted too.
    if (FAILED(VariantChangeType(&r.v, &r.v, 0, VT_I4))) return Error::make("unexpected value of " + narrowName(name));
    return static_cast<long>(r.v.lVal);
  }

  Result<bool> getBool(const wchar_t* name) const {
    Variant r;
    if (Error err = call(name, DISPATCH_PROPERTYGET, {}, &r.v)) return err;
    if (FAILED(VariantChangeType(&r.v, &r.v, 0, VT_BOOL))) return Error::make("unexpected value of " + narrowName(name));
    return r.v.boolVal != VARIANT_FALSE;
  }

  Result<std::string> getString(const wchar_t* name) const {
    Variant r;
    if (Error err = call(name, DISPATCH_PROPERTYGET, {}, &r.v)) return err;
    if (FAILED(VariantChangeType(&r.v, &r.v, 0, VT_BSTR))) return Error::make("unexpected value of " + narrowName(name));
    return narrow(r.v.bstrVal);
  }

 private:
  static std::string narrowName(const wchar_t* name) {
    std::string out;
    appendNarrow(out, name, wcslen(name));
    return out;
  }
  IDispatch* p_ = nullptr;
};

// Allocates the string. The caller has to release it with clearArgs after the call, whether or not
// the call succeeded.
VARIANT bstrArg(const std::wstring& s) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
  return v;
}

// Borrows the pointer without AddRef, so the object must outlive the call and the argument must
// not be cleared.
VARIANT objectArg(IDispatch* p) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_DISPATCH;
  v.pdispVal = p;
  return v;
}

void clearArgs(std::vector<VARIANT>& args) {
  for (auto& v : args) {
    // Only strings are owned by an argument list. Clearing an object argument would release a
    // reference that objectArg never took.
    if (v.vt == VT_BSTR) VariantClear(&v);
  }
}

VARIANT longArg(long n) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = n;
  return v;
}

// Reads a recordset forward, one row at a time. describe has to succeed before the first next: it
// caches the field objects and member ids that next and scan rely on, and without fields next
// reports no rows.
class AdoRows final : public Rows {
 public:
  AdoRows(Object recordset, Context ctx) : rs_(std::move(recordset)), ctx_(std::move(ctx)) {}
  ~AdoRows() override { close(); }

  Error describe() {
    auto fields = rs_.getObject(L"Fields");
    if (!fields) return fields.error();
    auto count = fields->getLong(L"Count");
    if (!count) return count.error();
    for (long i = 0; i < *count; ++i) {
      auto field = fields->getObject(L"Item", {longArg(i)});
      if (!field) return field.error();
      auto name = field->getString(L"Name");
      if (!name) return name.error();
      auto type = field->getLong(L"Type");
      if (!type) return type.error();
      names_.push_back(*name);
      columns_.push_back(describeType(*name, *type));
      auto valueId = field->id(L"Value");
      if (!valueId) return valueId.error();
      valueIds_.push_back(*valueId);
      fields_.push_back(std::move(*field));
    }
    // One buffer per column, sized once the number of fields is known, so that values of the same
    // row do not share storage.
    buffers_.resize(fields_.size());
    auto eof = rs_.id(L"EOF");
    auto moveNext = rs_.id(L"MoveNext");
    if (!eof) return eof.error();
    if (!moveNext) return moveNext.error();
    eofId_ = *eof;
    moveNextId_ = *moveNext;
    return {};
  }

  Result<std::vector<std::string>> columns() override { return names_; }
  Result<std::vector<Column>> columnTypes() override { return columns_; }

  bool next() override {
    // close empties fields_, so this test also ends iteration after a close.
    if (done_ || fields_.empty()) return false;
    if (ctx_.done()) {
      err_ = ctx_.err();
      done_ = true;
      return false;
    }
    // A recordset opens on its first row, so the first call must not move. With three rows,
    // MoveNext runs on calls two to four, and the fourth finds EOF. An empty recordset is at EOF
    // on the first call.
    if (started_) {
      if (Error e = rs_.invoke(moveNextId_, DISPATCH_METHOD, {}, nullptr)) {
        // Once the context has ended, its error is reported instead of whatever the interrupted
        // call returned.
        err_ = ctx_.done() ? ctx_.err() : e;
        done_ = true;
        return false;
      }
    }
    started_ = true;
    Variant eof;
    if (Error e = rs_.invoke(eofId_, DISPATCH_PROPERTYGET, {}, &eof.v)) {
      err_ = e;
      done_ = true;
      return false;
    }
    if (eof.v.vt == VT_BOOL && eof.v.boolVal != VARIANT_FALSE) {
      done_ = true;
      return false;
    }
    return true;
  }

  Error scan(std::span<Cell> cells) override {
    // Stops at the shorter of the two lists, leaving surplus cells untouched. If a field fails,
    // the cells before it are already filled.
    for (size_t i = 0; i < fields_.size() && i < cells.size(); ++i) {
      Variant value;
      if (Error e = fields_[i].invoke(valueIds_[i], DISPATCH_PROPERTYGET, {}, &value.v)) return e;
      cells[i] = toCell(value.v, buffers_[i]);
    }
    return {};
  }

  Error err() override { return err_; }

  void close() override {
    // The destructor calls close as well, so a second call must do nothing.
    if (closed_) return;
    closed_ = true;
    // The field objects are let go before the recordset they came from.
    fields_.clear();
    if (rs_) {
      Variant state;
      // Closing a recordset that is already closed raises an error; ask first.
      if (!rs_.call(L"State", DISPATCH_PROPERTYGET, {}, &state.v) && state.v.vt == VT_I4 && state.v.lVal != 0) {
        (void)rs_.call(L"Close", DISPATCH_METHOD, {}, nullptr);
      }
      rs_.reset();
    }
  }

 private:
  Object rs_;
  Context ctx_;
  std::vector<Object> fields_;
  std::vector<DISPID> valueIds_;
  std::vector<std::string> names_;
  std::vector<Column> columns_;
  std::vector<std::string> buffers_;
  DISPID eofId_ = 0, moveNextId_ = 0;
  Error err_;
  bool started_ = false, done_ = false, closed_ = false;
};


// An optional argument left out.
VARIANT missingArg() {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ERROR;
  v.scode = DISP_E_PARAMNOTFOUND;
  return v;
}

constexpr long adCmdText = 0x1;
constexpr long adAsyncExecute = 0x10;
// State is a set of bits, so it is tested with & and not compared for equality.
constexpr long adStateOpen = 0x1;
constexpr long adStateExecuting = 0x4;

// ADO's own objects: a Connection and, per statement, a Command executed
// asynchronously.
class ComSession final : public Session {
 public:
  explicit ComSession(std::string connString) : connString_(std::move(connString)) {}
  ~ComSession() override {
    // The statement's objects go first, while the connection they use is still open.
    command_.reset();
    recordset_.reset();
    if (conn_) {
      (void)conn_.call(L"Close", DISPATCH_METHOD, {}, nullptr);
      conn_.reset();
    }
  }

  Error open(long connectionTimeoutSeconds) override {
    auto c = Object::create(L"ADODB.Connection");
    if (!c) return c.error();
    // Zero or a negative value leaves ADO's default in place. The property has to be set before
    // Open.
    if (connectionTimeoutSeconds > 0) {
      if (Error err = c->call(L"ConnectionTimeout", DISPATCH_PROPERTYPUT, {longArg(connectionTimeoutSeconds)},
                              nullptr)) {
        return err;
      }
    }
    std::vector<VARIANT> args{bstrArg(widen(connString_))};
    Error err = c->call(L"Open", DISPATCH_METHOD, args, nullptr);
    clearArgs(args);
    if (err) return err;
    // Stored only after Open has succeeded, so the destructor does not try to close a connection
    // that never opened.
    conn_ = std::move(*c);
    return {};
  }

  Error start(std::string_view sql, long commandTimeoutSeconds) override {
    // Drops whatever an earlier statement left behind, so a start that fails cannot expose an old
    // recordset.
    command_.reset();
    recordset_.reset();
    auto command = Object::create(L"ADODB.Command");
    if (!command) return command.error();
    // Assigned by reference, like Set in Visual Basic, so that the command runs on this very
    // connection object.
    if (Error err = command->call(L"ActiveConnection", DISPATCH_PROPERTYPUTREF, {objectArg(conn_.get())}, nullptr)) {
      return err;
    }
    std::vector<VARIANT> args{bstrArg(widen(sql))};
    Error err = command->call(L"CommandText", DISPATCH_PROPERTYPUT, args, nullptr);
    clearArgs(args);
    if (err) return err;
    // The default of 30 seconds would end long extractions.
    if (Error e = command->call(L"CommandTimeout", DISPATCH_PROPERTYPUT, {longArg(commandTimeoutSeconds)}, nullptr)) {
      return e;
    }

    // Jet takes an unknown name for a parameter the statement expects.
    auto parameters = command->getObject(L"Parameters");
    if (!parameters) return parameters.error();
    (void)parameters->call(L"Refresh", DISPATCH_METHOD, {}, nullptr);
    // Only a positive count stops the statement. If Refresh or Count fails, as it may where a
    // provider cannot list parameters, execution goes ahead.
    if (auto count = parameters->getLong(L"Count"); count && *count > 0) {
      return Error::make("sql: expected " + std::to_string(*count) + " arguments, got 0");
    }

    // A failure of an asynchronous statement shows in the connection's
    // Errors, which may still hold an earlier statement's.
    if (auto errors = conn_.getObject(L"Errors")) (void)errors->call(L"Clear", DISPATCH_METHOD, {}, nullptr);

    Variant result;
    // The first two arguments, the affected row count and the parameters, are marked as left out
    // so that the options land in third place.
    if (Error e = command->call(L"Execute", DISPATCH_METHOD,
                                {missingArg(), missingArg(), longArg(adCmdText | adAsyncExecute)}, &result.v)) {
      return e;
    }
    // Execute may return no object. recordset_ then stays empty, and result treats that like a
    // closed recordset.
    if (result.v.vt == VT_DISPATCH && result.v.pdispVal) {
      result.v.pdispVal->AddRef();
      recordset_ = Object(result.v.pdispVal);
    }
    command_ = std::move(*command);
    return {};
  }

  Result<bool> executing() override {
    auto state = command_.getLong(L"State");
    if (!state) return state.error();
    return (*state & adStateExecuting) != 0;
  }

  Error cancel() override { return command_.call(L"Cancel", DISPATCH_METHOD, {}, nullptr); }

  Result<std::unique_ptr<Rows>> result(const Context& ctx) override {
    // The command is finished with here, so executing and cancel must not be called again until
    // the next start.
    command_.reset();
    // Moved into a local so that every early return below also releases the recordset.
    Object recordset = std::move(recordset_);
    // A statement without rows leaves its recordset closed, and so does a
    // failed one, whose error is in the connection's Errors.
    long state = 0;
    if (recordset) {
      auto s = recordset.getLong(L"State");
      if (!s) return s.error();
      state = *s;
    }
    if (!(state & adStateOpen)) {
      // Both a failed statement and one without rows end up here, so the errors have to be checked
      // before an empty result is returned.
      if (Error err = lastError()) return err;
      return std::unique_ptr<Rows>(std::make_unique<NoRows>());
    }
    auto rows = std::make_unique<AdoRows>(std::move(recordset), ctx);
    if (Error e = rows->describe()) return e;
    return std::unique_ptr<Rows>(std::move(rows));
  }

 private:
  // The first failure in the connection's Errors; warnings are skipped.
  Error lastError() {
    auto errors = conn_.getObject(L"Errors");
    if (!errors) return errors.error();
    auto count = errors->getLong(L"Count");
    if (!count) return count.error();
    for (long i = 0; i < *count; ++i) {
      auto item = errors->getObject(L"Item", {longArg(i)});
      if (!item) return item.error();
      auto number = item->getLong(L"Number");
      // Failure codes are negative when read as a signed long: 0x80040E14 is -2147217900. An entry
      // whose number cannot be read is passed over like a warning.
      if (!number || *number >= 0) continue;
      auto description = item->getString(L"Description");
      return describedError(static_cast<HRESULT>(*number), description ? trimmed(*description) : std::string());
    }
    return {};
  }

  std::string connString_;
  Object conn_;
  Object command_;
  Object recordset_;
};

}  // namespace

Result<std::unique_ptr<Conn>> open(std::string_view connString) {
  // Passes a factory that only constructs the session; no COM object is created until
  // ComSession::open runs.
  return openWith(connString, [](const std::string& s) { return std::make_unique<ComSession>(s); });
}

}  // namespace velto::db::ado

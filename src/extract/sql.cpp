/*
 * Runs a query through a database client and turns each result row into a line of JSON for a
 * LineSink. executeSQLWith opens the connection, probes it first when the ADO client serves the
 * driver, then loops over the rows. RowEncoder settles key order and one conversion rule per
 * column before the first row, so the loop only applies rules and appends text. Converted cells
 * may point into per-column scratch strings and must be encoded before the next row is converted.
 * Failures return as errors with added context, and ADO failures with little or no text get longer
 * diagnostics.
 */
#include "extract/sql.h"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "core/context.h"
#include "core/gotext.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/strings.h"

namespace velto {
namespace {

// The program is built as a 32-bit executable.
constexpr std::string_view bitness = "32-bit";
// How that build is selected, for the ADO diagnostics.
constexpr std::string_view x86BuildSetting = "CMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake";

// Standard base64 with "=" padding; carriage returns and line feeds are
// skipped. False when the text is not valid base64.
bool decodeBase64(std::string_view in, std::string& out) {
  out.clear();
  // Collects six bits per character, and have tells how many sextets are in it. "TWFu" gives 19,
  // 22, 5, 46, which make 0x4D616E and leave as the three bytes "Man".
  std::uint32_t quantum = 0;
  int have = 0;  // sextets in the current quantum
  int pad = 0;
  for (const char c : in) {
    if (c == '\r' || c == '\n') continue;
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else if (c == '=') {
      // Padding may only close a quantum that has two or three sextets.
      if (have + pad < 2) return false;
      ++pad;
      if (have + pad > 4) return false;
      continue;
    } else {
      return false;
    }
    // Once padding was seen, only more padding or line breaks may follow, so two encoded texts
    // joined together are rejected.
    if (pad) return false;  // data after padding
    quantum = (quantum << 6) | static_cast<std::uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<char>(quantum >> 16));
      out.push_back(static_cast<char>(quantum >> 8));
      out.push_back(static_cast<char>(quantum));
      quantum = 0;
      have = 0;
    }
  }
  // The input ended on a full quantum. Empty input also ends here and decodes to an empty text.
  if (have == 0 && pad == 0) return true;
  // Padding is required: "TWE=" passes, while "TWE" stops here with three sextets and no "=".
  if (have + pad != 4) return false;
  if (have == 2) {
    // Two sextets hold 12 bits, of which the top 8 are data: "TQ==" gives 19 and 16, so 1232 >> 4
    // is 77, "M". The low four bits are dropped unchecked.
    out.push_back(static_cast<char>(quantum >> 4));
  } else if (have == 3) {
    // Three sextets hold 18 bits, so two bytes come out and the low two bits are dropped: "TWE="
    // gives "Ma".
    out.push_back(static_cast<char>(quantum >> 10));
    out.push_back(static_cast<char>(quantum >> 2));
  } else {
    return false;
  }
  return true;
}

// The clock fields and the offset are copied side by side; no conversion between time zones
// happens here.
gotext::DateTime toDateTime(const db::Time& t) {
  gotext::DateTime d;
  d.year = t.year;
  d.month = t.month;
  d.day = t.day;
  d.hour = t.hour;
  d.minute = t.minute;
  d.second = t.second;
  d.nanosecond = static_cast<int>(t.nanos);
  d.offsetSeconds = t.offsetSeconds;
  return d;
}

// Appends the value alone, since the key is already in out. Only the Float and Time cases can
// report an error. A cell that is still Bytes after its conversion is written as base64, which is
// why the rules turn readable bytes into Text first.
Error appendValue(std::string& out, const db::Cell& v) {
  using K = db::Cell::Kind;
  switch (v.kind) {
    case K::Null:
      json::appendNull(out);
      return {};
    case K::Int:
      json::appendInt(out, v.i);
      return {};
    case K::Uint:
      json::appendUint(out, v.u);
      return {};
    case K::Float:
      return json::appendFloat(out, v.f);
    case K::Bool:
      json::appendBool(out, v.b);
      return {};
    case K::Text:
      json::appendString(out, v.s);
      return {};
    case K::Bytes:
      json::appendBase64(out, v.s);
      return {};
    case K::Time:
      return json::appendTime(out, toDateTime(v.t));
  }
  return {};
}

// RowEncoder keeps these as plain uint8_t values, because the enum is local to this source and the
// class is declared in the header.
enum class Rule : std::uint8_t { Unchanged, NamedText, Text, BytesToText, Guid };

// Which of the value rules decides for a column (the null rule comes first
// for every cell).
Rule ruleFor(std::string_view driver, const db::Column& c) {
  using S = db::ScanKind;
  // The tests run from specific to general and the first match wins. Type names are compared
  // exactly, including case. An INT column stays unchanged even when its scan kind is Text or
  // Bytes.
  if (c.kind == S::Int64 || c.dbType == "INT") return Rule::Unchanged;
  if (c.kind == S::Float64) return Rule::Unchanged;
  // Must stay ahead of the Text test, whose rule tries to decode base64. A VARCHAR cell with the
  // bytes "TWFu" therefore stays "TWFu", where Rule::Text would make it "Man".
  if (c.dbType == "VARCHAR" || c.dbType == "DECIMAL" || c.dbType == "DATETIME") return Rule::NamedText;
  if (c.kind == S::Text) return Rule::Text;
  if (c.kind == S::Bytes) {
    // For other drivers the bytes are left alone, so appendValue writes them as base64.
    if (c.dbType == "UNIQUEIDENTIFIER") return driver == "sqlserver" ? Rule::Guid : Rule::Unchanged;
    return Rule::BytesToText;
  }
  return Rule::Unchanged;
}

// The result may point into value or scratch, so both must stay unchanged until the cell has been
// encoded. Null is returned before the rule is looked at and so is never turned into an empty
// text.
db::Cell applyRule(Rule rule, const db::Column& c, const db::Cell& v, std::string& scratch) {
  using K = db::Cell::Kind;
  if (v.kind == K::Null) return v;
  switch (rule) {
    case Rule::Unchanged:
      return v;
    case Rule::NamedText:
      return v.kind == K::Bytes ? db::Cell::text(v.s) : v;
    case Rule::Text:
      if (v.kind == K::Text) return v;
      if (v.kind == K::Bytes) {
        // Bytes that form valid base64 are replaced by what they decode to; otherwise the original
        // bytes become the text. "TWFu" becomes "Man", while "Hello", with five characters, is
        // kept as it is.
        if (decodeBase64(v.s, scratch)) return db::Cell::text(scratch);
        return db::Cell::text(v.s);
      }
      // Reached by cells that are neither null, Text nor Bytes, such as an Int. The value passes
      // through unchanged, and a line is logged for each such cell, not once per column.
      log::printf("Column {} is not a string type: {}", c.name, c.dbType);
      return v;
    case Rule::BytesToText:
      return v.kind == K::Bytes ? db::Cell::text(v.s) : v;
    case Rule::Guid:
      if (v.kind != K::Bytes) return v;
      // A value that is not 16 bytes long gives an empty text here, not null.
      scratch = ConvertByteArrayToGUID(v.s);
      return db::Cell::text(scratch);
  }
  return v;
}

}  // namespace

std::string_view actualDriverFor(std::string_view driver) { return driver == "pohoda" ? "adodb" : driver; }

// Works out the rule on every call, whereas RowEncoder stores it per column. Both end in
// applyRule, so a change to a rule reaches both.
db::Cell ParseValue(std::string_view driver, const db::Column& column, const db::Cell& value, std::string& scratch) {
  return applyRule(ruleFor(driver, column), column, value, scratch);
}

std::string ConvertByteArrayToGUID(std::string_view b) {
  if (b.size() != 16) return {};
  // The step through unsigned char keeps a byte such as 0x80 from being sign-extended and setting
  // the upper bits of the combined number.
  auto at = [&](size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i])); };
  // The first three groups are stored with the low byte first, the remaining eight bytes in
  // reading order. Bytes 00 to 0f give 03020100-0504-0706-0809-0a0b0c0d0e0f.
  const std::uint32_t g1 = at(0) | at(1) << 8 | at(2) << 16 | at(3) << 24;
  const std::uint32_t g2 = at(4) | at(5) << 8;
  const std::uint32_t g3 = at(6) | at(7) << 8;
  const std::uint32_t g4 = at(8) << 8 | at(9);
  const std::uint32_t g5 = at(10) << 8 | at(11);
  const std::uint32_t g6 = at(12) << 24 | at(13) << 16 | at(14) << 8 | at(15);
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:04x}{:08x}", g1, g2, g3, g4, g5, g6);
}

// Copies the column descriptors, so the caller's span need not outlive the encoder. Each column
// has its own scratch string because all cells of a row are converted before any is written; a
// shared one would be overwritten by the next column.
RowEncoder::RowEncoder(std::string_view driver, std::span<const db::Column> columns)
    : columns_(columns.begin(), columns.end()),
      converted_(columns.size()),
      scratch_(columns.size()) {
  rules_.reserve(columns_.size());
  for (const auto& c : columns_) rules_.push_back(static_cast<std::uint8_t>(ruleFor(driver, c)));

  // Keys in byte order; of several columns with one name the last one counts.
  std::vector<std::size_t> order(columns_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorts indexes and leaves columns_ in result order, which cells and rules_ rely on. Stability
  // keeps equal names in column order, so the last of a run is the last column: names b, a, b give
  // the order 1, 0, 2.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return columns_[a].name < columns_[b].name; });
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::size_t i = order[k];
    // Skips a column when the next one in sorted order has the same name. With b, a, b, column 0
    // is dropped and the keys read columns 1 and 2.
    if (k + 1 < order.size() && columns_[order[k + 1]].name == columns_[i].name) continue;
    Key key;
    // Asks keys_ rather than k for the first key, since the column at k = 0 may have been skipped
    // as a duplicate. The opening brace of the object exists only in this prefix.
    key.prefix.assign(1, keys_.empty() ? '{' : ',');
    json::appendString(key.prefix, columns_[i].name);
    key.prefix.push_back(':');
    key.column = i;
    keys_.push_back(std::move(key));
  }
}

db::Cell RowEncoder::convert(std::size_t i, const db::Cell& value) {
  return applyRule(static_cast<Rule>(rules_[i]), columns_[i], value, scratch_[i]);
}

// Expects one cell per column in result order; surplus cells are ignored. out is appended to and
// not cleared, so the caller empties it between rows.
Error RowEncoder::encode(std::span<const db::Cell> cells, std::string& out) {
  // Every column is converted in column order, also one whose value a later
  // column of the same name replaces: the conversion may log.
  for (std::size_t i = 0; i < cells.size() && i < columns_.size(); ++i) converted_[i] = convert(i, cells[i]);
  // Without columns there is no prefix to supply the opening brace, so the empty object is written
  // whole.
  if (keys_.empty()) {
    out.append("{}\n");
    return {};
  }
  for (const Key& key : keys_) {
    out.append(key.prefix);
    if (Error err = appendValue(out, converted_[key.column])) return err;
  }
  out.append("}\n");
  return {};
}

namespace {

std::string adoEmptyPingMessage() {
  return fmt::format(
      "ADODB connection failed with empty OLE error (your app is {0}). Likely causes:\n"
      "1) 32/64-bit mismatch between your app ({0}) and the installed Access provider\n"
      "2) Provider not installed or wrong version\n"
      "3) File path incorrect or file corrupted\n"
      "Solution: Build as 32-bit ({1}) or install 64-bit Access Database Engine",
      bitness, x86BuildSetting);
}

// The doubled braces around the driver name are fmt's escape and print as single ones.
std::string adoProviderPingMessage() {
  return fmt::format(
      "Provider not installed or wrong bitness (your app is {0}). Solutions:\n"
      "1) For 64-bit app: Install Access Database Engine 2016 x64\n"
      "2) For 32-bit app: Use existing ACE 12.0 with {1} build\n"
      "3) Try ODBC: Driver={{Microsoft Access Driver (*.mdb, *.accdb)}}",
      bitness, x86BuildSetting);
}

std::string adoUnspecifiedPingMessage() {
  return fmt::format(
      "ADODB 'Unspecified error' (your app is {0}). This usually means:\n"
      "- 32/64-bit mismatch between app and provider\n"
      "- Provider installed but incompatible bitness\n"
      "Try: Build as 32-bit (set {1}) or install matching {0} provider",
      bitness, x86BuildSetting);
}

// A diagnostic keeps the error it explains, whose text carries the HRESULT.
Error withOriginal(std::string diagnostic, const Error& err) {
  // With no original text there is nothing to quote, so the diagnostic stands alone.
  if (err.message().empty()) return Error::make(std::move(diagnostic));
  diagnostic.append("\nOriginal error: ").append(err.message());
  return Error::wrapWithText(std::move(diagnostic), err);
}

// Changes ASCII letters only and keeps the length, so a position found in the lowered copy is also
// valid in the original. tableNameOf depends on this.
std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The first word behind the first "from" (also inside a longer word).
std::string tableNameOf(std::string_view query, std::string_view queryLower) {
  // Searches the lowered copy but cuts from the original, so the name keeps its case. "SELECT *
  // FROM Users WHERE id=1" matches at 9, the rest starts at 13, and the result is "Users".
  // Punctuation attached to the word stays with it.
  const size_t at = queryLower.find("from");
  if (at == std::string_view::npos) return {};
  std::string_view rest = query.substr(at + 4);
  while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
  size_t end = 0;
  while (end < rest.size() && !isSpace(rest[end])) ++end;
  return std::string(rest.substr(0, end));
}

// Picks the error text from specific to general, so the order of the checks matters. ado is true
// for every driver name that maps to the ADO client.
Error queryError(const Context& ctx, bool ado, std::string_view query, const Error& err) {
  // Checked first, because an expired deadline explains the failure better than the client's own
  // text. A context that ended for another reason goes on to the checks below.
  if (ctx.done() && ctx.err().is(ErrorKind::DeadlineExceeded)) return Error::make("query execution timed out");
  const std::string& errMsg = err.message();
  if (ado && contains(errMsg, "expected") && contains(errMsg, "arguments")) {
    const std::string queryLower = lowerAscii(query);
    if (!contains(queryLower, "select")) {
      return errorf("query failed with ADODB driver issue (got '{}'). Check SQL syntax and column names", errMsg);
    }
    const std::string tableName = tableNameOf(query, queryLower);
    return errorf(
        "query failed (ADODB returned malformed result). Likely causes:\n"
        "- Column doesn't exist in table {0}\n"
        "- Invalid column name or SQL syntax\n"
        "- Table '{0}' exists but has different schema\n"
        "Original query: {1}",
        tableName, query);
  }
  // Takes errors that have a usable text. An Undescribed ADO error is kept out even when its
  // message is not empty, as that message is only a code; it gets the list of causes at the end.
  if (!errMsg.empty() && !(ado && err.is(ErrorKind::Undescribed))) {
    if (ado && (err.is(ErrorKind::ProviderNotFound) || contains(errMsg, "Provider cannot be found") ||
                contains(errMsg, "Provider not found"))) {
      return Error::wrapWithText(
          fmt::format("Microsoft Access provider not found. Try one of these solutions:\n"
                      "1. For .mdb files on 64-bit Windows: Install Microsoft Access Database Engine 2010 "
                      "Redistributable (64-bit)\n"
                      "2. For .accdb files: Use Provider=Microsoft.ACE.OLEDB.12.0 or Microsoft.ACE.OLEDB.16.0\n"
                      "3. Alternative: Use ODBC driver with Driver={{Microsoft Access Driver (*.mdb, *.accdb)}}\n"
                      "Original error: {}",
                      errMsg),
          err);
    }
    return Error::wrap("error executing query", err);
  }
  // From here on the message is empty or, for ADO only, Undescribed.
  if (!ado) return Error::make("database query failed with empty error (check driver compatibility)");
  std::string msg = "ADODB query failed with empty error. Possible causes:\n- Table or column doesn't exist (query: ";
  msg.append(query);
  msg.append(")\n- Syntax error in SQL query\n- File is locked or corrupted\n- Permission denied accessing the database file\n");
  // The HRESULT of an error without words.
  if (!errMsg.empty()) msg.append("Original error: ").append(errMsg).append("\n");
  return Error::wrapWithText(std::move(msg), err);
}

}  // namespace

Error ExecuteSQL(const Context& ctx, std::string_view driver, std::string_view connString, std::string_view query,
                 LineSink& writer) {
  return executeSQLWith(db::open, ctx, driver, connString, query, writer);
}

// The order is fixed: open, probe for ADO, query, read the column descriptions, then stream the
// rows. A failure at any step returns at once, and lines already given to writer are not taken
// back. A result without rows succeeds and writes nothing.
Error executeSQLWith(const db::Opener& open, const Context& ctx, std::string_view driver,
                     std::string_view connString, std::string_view query, LineSink& writer) {
  const std::string_view actualDriver = actualDriverFor(driver);
  const bool ado = actualDriver == "adodb";

  auto conn = open(actualDriver, connString);
  if (!conn) return Error::wrap("error opening database connection", conn.error());

  if (ado) {
    if (Error err = (*conn)->ping()) {
      const std::string& text = err.message();
      // Tested before the other kinds, because an empty or Undescribed error has no wording for
      // the text searches below to match.
      if (text.empty() || err.is(ErrorKind::Undescribed)) return withOriginal(adoEmptyPingMessage(), err);
      if (err.is(ErrorKind::ProviderNotFound) || contains(text, "Provider cannot be found")) {
        return withOriginal(adoProviderPingMessage(), err);
      }
      if (err.is(ErrorKind::ProviderUnspecified) || contains(text, "Unspecified error")) {
        return withOriginal(adoUnspecifiedPingMessage(), err);
      }
      return Error::wrap("ADODB connection test failed", err);
    }
    // A second probe after the ping, which runs a real statement. Its result is not read.
    auto test = (*conn)->query(ctx, "SELECT 1");
    if (!test) {
      const std::string& text = test.error().message();
      // Only a failure with a telling text ends the run. An empty or Undescribed error, or one
      // with "expected 1 arguments", is passed over, and the caller's query decides.
      if (!text.empty() && !test.error().is(ErrorKind::Undescribed) && !contains(text, "expected 1 arguments")) {
        return Error::wrap("database connection failed", test.error());
      }
    } else {
      (*test)->close();
    }
  }

  auto rows = (*conn)->query(ctx, query);
  if (!rows) return queryError(ctx, ado, query, rows.error());
  db::Rows& rs = **rows;

  auto names = rs.columns();
  if (!names) return Error::wrap("error getting columns", names.error());
  auto types = rs.columnTypes();
  if (!types) return Error::wrap("error getting column types", types.error());
  // The descriptors carry the names the rows are keyed by.
  for (std::size_t i = 0; i < types->size() && i < names->size(); ++i) (*types)[i].name = (*names)[i];

  // Must be built after the names are filled in, since the constructor copies the descriptors and
  // bakes the names into the key prefixes. It gets the caller's driver name, not the mapped one.
  RowEncoder encoder(driver, *types);
  // The cells and the line buffer are reused for every row, so each row has to be encoded and
  // written before the next scan.
  std::vector<db::Cell> cells(types->size());
  std::string line;
  while (rs.next()) {
    if (Error err = rs.scan(cells)) return Error::wrap("error scanning row", err);
    line.clear();
    // A line that fails halfway is dropped here, so writer receives whole lines only.
    if (Error err = encoder.encode(cells, line)) return Error::wrap("error marshaling result to JSON", err);
    if (Error err = writer.write(line)) return Error::wrap("error writing JSON line", err);
  }
  // next() returns false at the end and also after a failure; this check tells the two apart.
  // Without it, a result cut short would look complete.
  if (Error err = rs.err()) return Error::wrap("error iterating rows", err);
  return {};
}

}  // namespace velto

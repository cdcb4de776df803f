// JSON writing exactly as Go's encoder writes it: the cloud and the agent's
// files are read by Go-compatible code, so escapes, number forms and key order
// are part of the contract. Everything appends into a caller's buffer and
// allocates nothing beyond the buffer's own growth.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/gotext.h"

namespace velto::json {

// A quoted JSON string: \" \\ \n \r \t, other bytes below 0x20 as \u00xx,
// < > & as \u003c \u003e \u0026, U+2028/U+2029 escaped, each byte that is not
// part of valid UTF-8 as \ufffd; everything else as is.
void appendString(std::string& out, std::string_view s);

void appendInt(std::string& out, std::int64_t v);
void appendUint(std::string& out, std::uint64_t v);

// A float64 as Go writes it: shortest digits, plain for 0 and 1e-6 <= |x| <
// 1e21, else 1e+21 / 1e-7; -0 as -0. NaN and the infinities append nothing and
// fail with "json: unsupported value: NaN" (+Inf, -Inf).
Error appendFloat(std::string& out, double v);

void appendBool(std::string& out, bool v);
void appendNull(std::string& out);

// A quoted standard base64 text of the bytes (padded); "" for no bytes.
void appendBase64(std::string& out, std::string_view bytes);

// A quoted RFC 3339 time with fraction and offset (time.Time's MarshalJSON).
// A year outside 0..9999 appends nothing and fails with Go's marshaling error.
Error appendTime(std::string& out, const gotext::DateTime& t);

// A flat object of texts, keys in byte order, compact: {"a":"x","b":"y"}.
void appendStringMap(std::string& out, const std::map<std::string, std::string>& m);
std::string encodeStringMap(const std::map<std::string, std::string>& m);

// A streaming writer for nested documents. Compact by default; with an indent
// of "  " the output matches Go's MarshalIndent(v, "", "  ") (empty objects
// and arrays as {} and [], no final line feed). Members are written in the
// order given: callers write record fields in declaration order and maps with
// stringMap() or sorted keys.
class Writer {
 public:
  explicit Writer(std::string& out, std::string_view indent = {});

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // The next member's key; the value follows with one of the calls below.
  void key(std::string_view k);

  void str(std::string_view s);
  void int64(std::int64_t v);
  void uint64(std::uint64_t v);
  Error float64(double v);
  void boolean(bool v);
  void null();
  void base64(std::string_view bytes);
  Error time(const gotext::DateTime& t);
  // An object of texts with keys in byte order.
  void stringMap(const std::map<std::string, std::string>& m);
  // A list of texts; an empty list is [] (write null() for Go's nil slice).
  void strings(const std::vector<std::string>& list);

 private:
  void beforeValue();
  void newline();
  struct Level {
    bool object;
    std::size_t count;
  };
  std::string& out_;
  std::string indent_;
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

}  // namespace velto::json

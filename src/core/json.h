// JSON reading with Go's encoding/json behaviour: its error texts (they reach
// the cloud as job failure reasons), its way of matching object keys to record
// fields, and the exact input bytes of every value (a job command's payload is
// kept raw until its kind is known).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace velto::json {

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

namespace detail {
struct Doc;
}

// A read-only view of one parsed value. Cheap to copy; valid while the
// Document it came from (or a copy of it) is alive. A default Value refers to
// nothing: valid() is false and it reads as null.
class Value {
 public:
  Value() = default;

  bool valid() const noexcept { return doc_ != nullptr; }
  Kind kind() const noexcept;
  bool isNull() const noexcept { return kind() == Kind::Null; }

  // The exact input bytes of this value (no surrounding white space).
  std::string_view raw() const noexcept;

  // Bool: its value; false for other kinds.
  bool boolean() const noexcept;
  // Number: the literal as written ("1.50e3"); empty for other kinds.
  std::string_view number() const noexcept;
  // String: the decoded UTF-8 text (invalid bytes and lone surrogates are
  // U+FFFD, as Go decodes them); empty for other kinds.
  std::string_view str() const noexcept;

  // Number of elements (Array) or members (Object, duplicates kept); 0 otherwise.
  std::size_t size() const noexcept;
  // The i-th element or member value, in input order.
  Value at(std::size_t i) const noexcept;
  // The decoded key of the i-th member of an Object; empty otherwise.
  std::string_view keyAt(std::size_t i) const noexcept;
  // The value of the last member whose key is exactly `key`; an invalid
  // Value when there is none or this is not an Object.
  Value find(std::string_view key) const noexcept;

 private:
  friend struct detail::Doc;
  Value(const detail::Doc* doc, std::size_t node) : doc_(doc), node_(node) {}
  const detail::Doc* doc_ = nullptr;
  std::size_t node_ = 0;
};

// Owns the parsed text and its values; copies share them.
class Document {
 public:
  Document() = default;
  Value root() const noexcept;

 private:
  friend struct detail::Doc;
  std::shared_ptr<const detail::Doc> doc_;
};

enum class Mode {
  // Exactly one value, then only white space (json.Unmarshal). Errors:
  // "unexpected end of JSON input", "invalid character 'x' after top-level value", ...
  Whole,
  // The first value only; anything after it is ignored (json.Decoder). An
  // empty input gives "EOF", a truncated value "unexpected EOF".
  FirstValue,
};

// Parses `input` (copied into the Document). Syntax errors carry Go's texts.
Result<Document> parse(std::string_view input, Mode mode = Mode::Whole);

// Number conversions with Go's strconv rules: false, with `out` untouched,
// when an integer literal has a fraction or exponent or is out of range.
bool toInt64(std::string_view literal, std::int64_t& out) noexcept;
bool toUint64(std::string_view literal, std::uint64_t& out) noexcept;
// False when the literal is out of float64 range (Go's ParseFloat fails).
bool toDouble(std::string_view literal, double& out) noexcept;

// The length of the valid UTF-8 sequence at s[i], or 0 when s[i] starts none
// (Go's utf8.DecodeRune: no overlong forms, surrogates or values past U+10FFFF).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) noexcept;

// ---- Decoding into records, the way Go's decoder fills structs ----

// Where a value is being decoded, for Go's type error texts.
struct FieldContext {
  std::string structName;  // innermost Go struct type, no package ("Job"); empty at the top
  std::string fieldPath;   // JSON field names from the top record down, joined with '.'
};

// Go's name of a JSON value in type errors: "string", "number", "bool", "array", "object".
std::string_view kindName(Kind k) noexcept;

// "json: cannot unmarshal <what> into Go struct field <S>.<path> of type <goType>",
// or "... into Go value of type <goType>" when ctx is the top.
Error typeError(std::string_view what, std::string_view goType, const FieldContext& ctx);

// A field decoder for types the Record has no binding for. Receives the
// member's value (never JSON null unless the binding asked for it) and the
// context naming the field.
using FieldDecoder = std::function<Error(const Value& v, const FieldContext& ctx)>;

// A Go struct for decoding: named fields bound to the caller's variables.
// Keys are matched as Go does: an exact name first, else the first field
// equal without regard to case; when several keys match one field the later
// wins; unknown keys are ignored; JSON null leaves a field unchanged. The
// first type error (in input order) is returned.
class Record {
 public:
  // goType: the qualified Go type for error texts, e.g. "lib.Job".
  explicit Record(std::string goType);

  // A string-kinded field; goType names it in errors ("lib.CommandType").
  Record& field(std::string name, std::string& dst, std::string goType = "string");
  Record& field(std::string name, std::int32_t& dst);
  Record& field(std::string name, std::int64_t& dst);
  Record& field(std::string name, bool& dst);
  Record& field(std::string name, double& dst);
  // json.RawMessage: the exact bytes of the value ("null" for null).
  Record& rawField(std::string name, std::string& dst);
  // A nested struct, decoded into in place (keys from two matching members merge).
  Record& field(std::string name, const Record& nested);
  // Anything else; `decodeNull` says whether JSON null reaches `fn`.
  Record& custom(std::string name, FieldDecoder fn, bool decodeNull = false);

  // Decodes a whole top-level value (json.Unmarshal into a pointer to this struct).
  Error decode(const Value& v) const;
  // Decodes `v` as a member reached through `ctx`.
  Error decodeAt(const Value& v, const FieldContext& ctx) const;

  const std::string& goType() const noexcept { return goType_; }

 private:
  struct Binding;
  std::string goType_;
  std::vector<std::shared_ptr<const Binding>> fields_;
};

// Go's decoding into a slice of type goType ("[]lib.Job"): null leaves it
// alone; an array calls `element` for each element in order; anything else
// is a type error. Stops at the first error.
Error decodeArray(const Value& v, std::string_view goType, const FieldContext& ctx,
                  const std::function<Error(const Value& element, const FieldContext& ctx)>& element);

// Parses `input` (whole-input mode) and decodes it into `record`; syntax
// errors win over type errors.
Error unmarshal(std::string_view input, const Record& record);

}  // namespace velto::json

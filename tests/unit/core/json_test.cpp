/*
 * Pins the JSON parser, the number conversions and the Record decoder to the results and error
 * texts of Go's encoding/json. parse turns bytes into a Document whose root Value is walked with
 * at, keyAt and find. unmarshal parses too, but hands the tree to a Record, which stores members
 * into C++ variables bound to it by name. Messages are compared byte for byte, so rewording one is
 * a failure here. An Error is truthy on failure, and null leaves ordinary fields unchanged.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace velto::json {
namespace {

struct ErrorCase {
  std::string input;
  std::string error;
};

TEST(JsonParse, WholeInputSyntaxErrorsCarryGoTexts) {
  // Truncated input ends in one of two ways. The scanner is fed a blank at the end: after "[1," or
  // inside an open string a blank is legal, so the message is the plain unexpected end; after "-"
  // or "fals" it is not, so the blank itself is blamed.
  const std::vector<ErrorCase> cases = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"[\"a\",\n\t\"b\" ]x", "invalid character 'x' after top-level value"},
      {"[1]\"", "invalid character '\"' after top-level value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"truE", "invalid character 'E' in literal true (expecting 'e')"},
      {"nulx", "invalid character 'x' in literal null (expecting 'l')"},
      // A value cut short is completed with a blank, as Go's scanner does.
      {"fals", "invalid character ' ' in literal false (expecting 'e')"},
      {"-", "invalid character ' ' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"\"\\", "invalid character ' ' in string escape code"},
      {"\"\\u12", "invalid character ' ' in \\u hexadecimal character escape"},
      // The offending byte is quoted like Go's quoteChar.
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\\", "invalid character '\\\\' looking for beginning of value"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
      {"\x7f", "invalid character '\\x7f' looking for beginning of value"},
      {"\v", "invalid character '\\v' looking for beginning of value"},
      {"\xc3\xa9", "invalid character '\xc3\x83' looking for beginning of value"},  // é: its first byte, as 'Ã'
      {"\x85", "invalid character '\\u0085' looking for beginning of value"},
      {"\xa0", "invalid character '\\u00a0' looking for beginning of value"},
      {"\xad", "invalid character '\\u00ad' looking for beginning of value"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
      {std::string(10001, '['), "invalid character '[' exceeded max depth"},
      {std::string(10000, '['), "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.input, Mode::Whole);
    // Cutting the input to 40 bytes keeps the nesting cases, 10000 brackets and more, from
    // flooding the failure output.
    ASSERT_FALSE(r.ok()) << c.input.substr(0, 40);
    EXPECT_EQ(r.error().message(), c.error) << c.input.substr(0, 40);
  }
}

// FirstValue mode behaves like Go's json.Decoder rather than json.Unmarshal. Blank input is EOF, a
// value cut short is unexpected EOF, and bytes after a complete value are not judged: "123abc"
// yields 123, while Whole mode would object to the a.
TEST(JsonParse, FirstValueModeStopsAfterTheFirstValue) {
  struct Case {
    std::string input;
    std::string raw;    // raw bytes of the root, when it parses
    std::string error;  // else the error
  };
  const std::vector<Case> cases = {
      {"", "", "EOF"},
      {"  \n", "", "EOF"},
      {"{\"a\":", "", "unexpected EOF"},
      {"tru", "", "unexpected EOF"},
      {"-", "", "unexpected EOF"},
      {"\"abc", "", "unexpected EOF"},
      {"[1 2]", "", "invalid character '2' after array element"},
      {"x", "", "invalid character 'x' looking for beginning of value"},
      {"123", "123", ""},
      {"123abc", "123", ""},
      {"1.5x", "1.5", ""},
      {"{}x", "{}", ""},
      {"[1]]", "[1]", ""},
      {"  {\"a\":1} {", "{\"a\":1}", ""},
      {"null trailing", "null", ""},
  };
  for (const auto& c : cases) {
    auto r = parse(c.input, Mode::FirstValue);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.input << ": " << r.error().message();
      EXPECT_EQ(r->root().raw(), c.raw) << c.input;
    } else {
      ASSERT_FALSE(r.ok()) << c.input;
      EXPECT_EQ(r.error().message(), c.error) << c.input;
    }
  }
  EXPECT_TRUE(parse("", Mode::FirstValue).error().is(ErrorKind::EndOfStream));
}

TEST(JsonParse, TreeKeepsOrderDuplicatesAndRawBytes) {
  auto r = parse(" {\"a\" : [1, 2.50e1 ,\"x\"] , \"b\":{\"c\":null},\"a\":true, \"n\": -0.5E-3 } ");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Value root = r->root();
  ASSERT_EQ(root.kind(), Kind::Object);
  EXPECT_EQ(root.raw(), "{\"a\" : [1, 2.50e1 ,\"x\"] , \"b\":{\"c\":null},\"a\":true, \"n\": -0.5E-3 }");
  // Members are counted as written, so the repeated "a" makes four: a, b, a, n.
  ASSERT_EQ(root.size(), 4u);
  EXPECT_EQ(root.keyAt(0), "a");
  EXPECT_EQ(root.keyAt(2), "a");
  EXPECT_EQ(root.at(0).raw(), "[1, 2.50e1 ,\"x\"]");
  ASSERT_EQ(root.at(0).size(), 3u);
  EXPECT_EQ(root.at(0).at(1).number(), "2.50e1");
  EXPECT_EQ(root.at(0).at(2).str(), "x");
  EXPECT_EQ(root.at(1).raw(), "{\"c\":null}");
  EXPECT_TRUE(root.at(1).find("c").isNull());
  // valid() separates a member that is present but null from a key that is missing.
  EXPECT_TRUE(root.at(1).find("c").valid());
  EXPECT_FALSE(root.at(1).find("d").valid());
  // find() takes the last of duplicate keys.
  EXPECT_EQ(root.find("a").kind(), Kind::Bool);
  EXPECT_TRUE(root.find("a").boolean());
  EXPECT_EQ(root.find("n").number(), "-0.5E-3");
  EXPECT_FALSE(root.at(9).valid());
}

TEST(JsonParse, ValuesOutliveTheResultThatHeldTheDocument) {
  Value v;
  // Declared outside the block so that a copy of the Document outlives both r and input when v is
  // read below.
  Document keep;
  {
    std::string input = "{\"k\":\"value that is longer than a small string buffer\"}";
    auto r = parse(input);
    ASSERT_TRUE(r.ok());
    keep = *r;
    v = keep.root().find("k");
    // The length is the same, so the overwrite normally happens in the same buffer; a Value still
    // pointing into input would read x's afterwards.
    input.assign(input.size(), 'x');  // the document holds its own copy
  }
  EXPECT_EQ(v.str(), "value that is longer than a small string buffer");
  EXPECT_EQ(v.raw(), "\"value that is longer than a small string buffer\"");
}

TEST(JsonParse, DeepNestingWithinTheLimitParses) {
  // Exactly at the nesting limit. One more level is refused, as the 10001-bracket case above
  // shows.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  auto r = parse(deep);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->root().size(), 1u);
}

TEST(JsonParse, StringsDecodeLikeGo) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00")", "\"\\/\b\f\n\r\tA\xc3\xa9\xf0\x9f\x98\x80"},
      {R"("\u0000")", std::string("\0", 1)},
      {R"("\uDBFF\uDFFF")", "\xf4\x8f\xbf\xbf"},
      // Unpaired surrogates become U+FFFD; what follows is read on its own.
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\udc00")", "\xef\xbf\xbd"},
      {R"("\ud800\u0041")", "\xef\xbf\xbd" "A"},
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      // Each byte that is not part of valid UTF-8 becomes U+FFFD.
      {"\"a\xff" "b\"", "a\xef\xbf\xbd" "b"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xc0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xf4\x90\x80\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xc3\xa9\xe2\x82\xac\"", "\xc3\xa9\xe2\x82\xac"},
  };
  for (const auto& [in, want] : cases) {
    auto r = parse(in);
    ASSERT_TRUE(r.ok()) << in << ": " << r.error().message();
    EXPECT_EQ(r->root().str(), want) << in;
  }
  // Keys decode the same way.
  auto r = parse(R"({"\u0041\ud800":1})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->root().keyAt(0), "A\xef\xbf\xbd");
}

TEST(JsonNumbers, IntegerConversionFollowsParseInt) {
  struct Case {
    std::string lit;
    bool ok;
    std::int64_t want;
  };
  // Conversion looks at the spelling, not the value: 1.0 and 1e3 are whole numbers but are
  // refused. The limits are paired with their next neighbours; the minimum has a magnitude one
  // above the maximum, so a range check on the magnitude must take the sign into account.
  const std::vector<Case> cases = {
      {"0", true, 0},
      {"-0", true, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"99999999999999999999999", false, 0},
      {"1.0", false, 0},
      {"1e3", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    // 42 is a marker: a refused literal must leave the output variable as it was.
    std::int64_t v = 42;
    EXPECT_EQ(toInt64(c.lit, v), c.ok) << c.lit;
    EXPECT_EQ(v, c.ok ? c.want : 42) << c.lit;
  }
  std::uint64_t u = 0;
  EXPECT_TRUE(toUint64("18446744073709551615", u));
  EXPECT_EQ(u, UINT64_MAX);
  // One past 2^64 - 1 must fail instead of wrapping to 0, and -1 must not wrap to the maximum.
  EXPECT_FALSE(toUint64("18446744073709551616", u));
  EXPECT_FALSE(toUint64("-1", u));
}

TEST(JsonNumbers, FloatConversionFollowsParseFloat) {
  double d = 0;
  EXPECT_TRUE(toDouble("-0.5E-3", d));
  EXPECT_EQ(d, -0.0005);
  EXPECT_TRUE(toDouble("5e-324", d));
  EXPECT_EQ(d, 5e-324);
  EXPECT_TRUE(toDouble("1.7976931348623157e308", d));
  EXPECT_EQ(d, 1.7976931348623157e308);
  // Too large fails; too small is a (signed) zero, as in Go.
  EXPECT_FALSE(toDouble("1e400", d));
  // Just past the midpoint between the largest double and 2^1024, so rounding to nearest
  // overflows.
  EXPECT_FALSE(toDouble("-1.7976931348623159e308", d));
  // Exponent 300 alone would fit; the thirty digits in front bring the value to about 1.2e329.
  EXPECT_FALSE(toDouble("123456789012345678901234567890e300", d));
  EXPECT_TRUE(toDouble("-1e-400", d));
  EXPECT_EQ(d, 0.0);
  // -0.0 == 0.0 holds, so the sign bit is what shows that the minus was kept.
  EXPECT_TRUE(std::signbit(d));
  EXPECT_TRUE(toDouble("0.000000000000000000000000000001e-300", d));
  EXPECT_EQ(d, 0.0);
}

// A record shaped like the ones the agent decodes.
struct Inner {
  std::string endpoint;
};
struct Outer {
  std::string id;
  std::string lower, upper;  // "name" and "Name"
  std::string kind;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  bool flag = false;
  double f = 0;
  std::string raw;
  Inner mqtt;
};

// Binds JSON names to the members of o. Decoding writes straight into o, so o has to outlive the
// Record. Registration order matters: a key that matches both "name" and "Name" by case folding
// alone goes to "name" because it comes first. The text before the dot in a type name is dropped
// in struct-field errors ("Outer.i32") but kept in whole-value errors ("type lib.Outer").
Record outerRecord(Outer& o) {
  Record inner("lib.Inner");
  inner.field("endpoint", o.mqtt.endpoint);
  Record r("lib.Outer");
  r.field("id", o.id)
      .field("name", o.lower)
      .field("Name", o.upper)
      .field("kind", o.kind)
      .field("i32", o.i32)
      .field("i64", o.i64)
      .field("flag", o.flag)
      .field("f", o.f)
      .rawField("raw", o.raw)
      .field("MQTT", inner);
  return r;
}

TEST(JsonRecord, KeysMatchFieldsLikeGo) {
  struct Case {
    std::string input;
    std::string want;  // fields as "id|lower|upper|kind|endpoint"
  };
  const std::vector<Case> cases = {
      {R"({"ID":"x"})", "x||||"},
      {R"({"Id":"a","ID":"b"})", "b||||"},                       // the later key wins
      {R"({"id":"a","id":null})", "a||||"},                      // null leaves the field alone
      {R"({"NAME":"x"})", "|x|||"},                              // folded: first field in order
      {R"({"Name":"y"})", "||y||"},                              // exact match preferred
      {R"({"name":"z"})", "|z|||"},
      {"{\"\xe2\x84\xaaind\":\"k\"}", "|||k|"},                  // KELVIN SIGN folds to k
      {R"({"unknown":[1,{"x":2}],"id":"i"})", "i||||"},
      {R"({"mqtt":{"endpoint":"h"}})", "||||h"},
      {R"({"MQTT":{"endpoint":"a"},"mqtt":{"x":1}})", "||||a"},  // nested records merge
      {"null", "||||"},
  };
  for (const auto& c : cases) {
    // A fresh record per case: merging is tested within one input, such as the second "mqtt"
    // object, which has no endpoint and so leaves "a" in place.
    Outer o;
    ASSERT_FALSE(unmarshal(c.input, outerRecord(o))) << c.input;
    EXPECT_EQ(o.id + "|" + o.lower + "|" + o.upper + "|" + o.kind + "|" + o.mqtt.endpoint, c.want) << c.input;
  }
}

TEST(JsonRecord, ScalarFieldsAndRawBytes) {
  Outer o;
  o.i32 = 7;
  ASSERT_FALSE(unmarshal(R"({"i32":-2147483648,"i64":-9223372036854775808,"flag":true,"f":1.5e2,)"
                         R"("raw": { "a" : [1, 2] } })",
                         outerRecord(o)));
  EXPECT_EQ(o.i32, INT32_MIN);
  EXPECT_EQ(o.i64, INT64_MIN);
  EXPECT_TRUE(o.flag);
  EXPECT_EQ(o.f, 150.0);
  EXPECT_EQ(o.raw, R"({ "a" : [1, 2] })");

  Outer n;
  ASSERT_FALSE(unmarshal(R"({"raw":null,"i32":null})", outerRecord(n)));
  // A raw field receives the four bytes of null, whereas the integer beside it is skipped and
  // keeps its default.
  EXPECT_EQ(n.raw, "null");
  EXPECT_EQ(n.i32, 0);
}

TEST(JsonRecord, TypeErrorsCarryGoTexts) {
  // The offending number is quoted for integer and float targets but not for string or bool ones.
  // Range is judged per field: 3000000000 fits int64 but exceeds the int32 maximum 2147483647, and
  // -2147483649 is one below the minimum. In a nested record the message names the inner type
  // followed by the full path, Inner.MQTT.endpoint.
  const std::vector<ErrorCase> cases = {
      {R"({"i32":1.5})", "json: cannot unmarshal number 1.5 into Go struct field Outer.i32 of type int32"},
      {R"({"i32":"30"})", "json: cannot unmarshal string into Go struct field Outer.i32 of type int32"},
      {R"({"i32":3000000000})", "json: cannot unmarshal number 3000000000 into Go struct field Outer.i32 of type int32"},
      {R"({"i32":-2147483649})", "json: cannot unmarshal number -2147483649 into Go struct field Outer.i32 of type int32"},
      {R"({"i32":1e3})", "json: cannot unmarshal number 1e3 into Go struct field Outer.i32 of type int32"},
      {R"({"i32":true})", "json: cannot unmarshal bool into Go struct field Outer.i32 of type int32"},
      {R"({"i32":[1]})", "json: cannot unmarshal array into Go struct field Outer.i32 of type int32"},
      {R"({"i64":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Outer.i64 of type int64"},
      {R"({"f":1e400})", "json: cannot unmarshal number 1e400 into Go struct field Outer.f of type float64"},
      {R"({"f":"1"})", "json: cannot unmarshal string into Go struct field Outer.f of type float64"},
      {R"({"id":5})", "json: cannot unmarshal number into Go struct field Outer.id of type string"},
      {R"({"id":{}})", "json: cannot unmarshal object into Go struct field Outer.id of type string"},
      {R"({"flag":"yes"})", "json: cannot unmarshal string into Go struct field Outer.flag of type bool"},
      {R"({"flag":1})", "json: cannot unmarshal number into Go struct field Outer.flag of type bool"},
      {R"({"MQTT":{"endpoint":5}})", "json: cannot unmarshal number into Go struct field Inner.MQTT.endpoint of type string"},
      {R"({"MQTT":[1]})", "json: cannot unmarshal array into Go struct field Outer.MQTT of type lib.Inner"},
      {R"([1])", "json: cannot unmarshal array into Go value of type lib.Outer"},
      {R"("x")", "json: cannot unmarshal string into Go value of type lib.Outer"},
      {R"(5)", "json: cannot unmarshal number into Go value of type lib.Outer"},
      // The first error in input order is the one reported.
      {R"({"i32":"x","id":5})", "json: cannot unmarshal string into Go struct field Outer.i32 of type int32"},
      {R"({"id":5,"i32":"x"})", "json: cannot unmarshal number into Go struct field Outer.id of type string"},
      // Syntax errors win over type errors.
      {R"({"i32":"x",})", "invalid character '}' looking for beginning of object key string"},
  };
  for (const auto& c : cases) {
    Outer o;
    // The last case holds a type error ahead of its syntax error, so unmarshal has to check the
    // syntax of the whole input before it reports a bad field.
    Error e = unmarshal(c.input, outerRecord(o));
    ASSERT_TRUE(e) << c.input;
    EXPECT_EQ(e.message(), c.error) << c.input;
  }
}

TEST(JsonRecord, ArraysOfRecords) {
  std::vector<Outer> list;
  auto decodeList = [&list](std::string_view input) -> Error {
    auto doc = parse(input, Mode::FirstValue);
    if (!doc) return doc.error();
    // The empty context makes errors on the array itself say "Go value" rather than "Go struct
    // field". For each element the callback appends a default Outer and decodes into it at once;
    // the reference from back() must not be kept, because the next emplace_back may move the
    // elements.
    return decodeArray(doc->root(), "[]lib.Outer", {}, [&list](const Value& v, const FieldContext& ctx) {
      list.emplace_back();
      return outerRecord(list.back()).decodeAt(v, ctx);
    });
  };
  ASSERT_FALSE(decodeList(R"([{"id":"a"},null,{"ID":"c"}] trailing)"));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "a");
  // A null element still reaches the callback and adds an entry, which stays at its defaults.
  EXPECT_EQ(list[1].id, "");
  EXPECT_EQ(list[2].id, "c");

  list.clear();
  EXPECT_FALSE(decodeList("null"));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(decodeList("{}").message(), "json: cannot unmarshal object into Go value of type []lib.Outer");
  EXPECT_EQ(decodeList(R"([{"id":5}])").message(),
            "json: cannot unmarshal number into Go struct field Outer.id of type string");
}

TEST(JsonRecord, CustomFieldsSeeTheirContext) {
  std::vector<std::string> seen;
  Record r("lib.Files");
  // The handler gets the Value and a context that carries the names for error messages; passing
  // ctx on to typeError is what yields "Files.files" in the text below.
  r.custom("files", [&seen](const Value& v, const FieldContext& ctx) -> Error {
    if (v.kind() != Kind::Array) return typeError(kindName(v.kind()), "[]string", ctx);
    for (std::size_t i = 0; i < v.size(); ++i) seen.emplace_back(v.at(i).str());
    return {};
  });
  // "Files" reaches the handler by case folding. The null does not reach it: the kind check would
  // have returned a type error.
  ASSERT_FALSE(unmarshal(R"({"Files":["a","b"],"files":null})", r));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(unmarshal(R"({"files":7})", r).message(),
            "json: cannot unmarshal number into Go struct field Files.files of type []string");
}

}  // namespace
}  // namespace velto::json

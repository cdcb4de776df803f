/*
 * Pins the JSON output code to the bytes Go's encoding/json produces. The append functions add one
 * encoded value to the end of a string, while Writer builds whole documents, supplying commas, and
 * line breaks when given an indent. Values that cannot be expressed, such as NaN or the year
 * 10000, come back as an error with the output untouched. One sample document is written both
 * compact and indented to check the two layouts.
 */
#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace velto::json {
namespace {

TEST(JsonWriter, StringsUseGoEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f\b\f\0", 5), R"("\u0001\u001f\u0008\u000c\u0000")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xe2\x80\xa8\xe2\x80\xa9x", R"("\u2028\u2029x")"},
      {"\x7f", "\"\x7f\""},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      // Each byte outside valid UTF-8 is one \ufffd; the bytes around are kept.
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xe2\x80", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},
      {"x\xe2\x82\xac<", "\"x\xe2\x82\xac\\u003c\""},
  };
  for (const auto& [in, want] : cases) {
    std::string out = "prefix:";
    appendString(out, in);
    EXPECT_EQ(out, "prefix:" + want) << in;
  }
}

TEST(JsonWriter, FloatsLikeGosEncoder) {
  // Magnitudes from 1e-6 up to, but not including, 1e21 are written plainly, other nonzero ones
  // with an exponent; 999999999999999999999.0 has 1e21 as its nearest double and so lands on the
  // exponent side. Negative exponents are not padded to two digits: 1e-7, not 1e-07.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000"},
      {999999999999999999999.0, "1e+21"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1e-10, "-1e-10"},
      {1e-100, "1e-100"},
      {123456789.125, "123456789.125"},
      {12345678912345678.0, "12345678912345678"},
      // Past 2^53 the shortest digits are padded with zeros, not the exact
      // integer (1152921504606846976) written out.
      {1152921504606846976.0, "1152921504606847000"},
      {-1152921504606846976.0, "-1152921504606847000"},
      {72057594037927936.0, "72057594037927940"},
      {123456789012345680000.0, "123456789012345680000"},
      {9.999999999999999e20, "999999999999999900000"},
      {9.9e-7, "9.9e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-1.5e300, "-1.5e+300"},
  };
  for (const auto& [v, want] : cases) {
    std::string out;
    ASSERT_FALSE(appendFloat(out, v)) << want;
    EXPECT_EQ(out, want);
  }
  const std::vector<std::pair<double, std::string>> bad = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& [v, want] : bad) {
    std::string out = "x";
    EXPECT_EQ(appendFloat(out, v).message(), want);
    EXPECT_EQ(out, "x");
  }
}

TEST(JsonWriter, IntegersBoolsNull) {
  std::string out;
  // The minimum has no positive counterpart in int64, so it cannot be printed by negating it
  // first.
  appendInt(out, std::numeric_limits<std::int64_t>::min());
  out += ' ';
  appendInt(out, std::numeric_limits<std::int64_t>::max());
  out += ' ';
  appendUint(out, std::numeric_limits<std::uint64_t>::max());
  out += ' ';
  appendInt(out, 0);
  out += ' ';
  appendBool(out, true);
  out += ' ';
  appendBool(out, false);
  out += ' ';
  appendNull(out);
  EXPECT_EQ(out, "-9223372036854775808 9223372036854775807 18446744073709551615 0 true false null");
}

TEST(JsonWriter, Base64Standard) {
  // Three input bytes give four characters, and = pads a short last group. fb ff splits into 62,
  // 63 and 60, which is +/8 in the standard alphabet; the URL-safe one would give -_8. The 16-byte
  // entry needs its explicit length because it starts with a NUL.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"f", R"("Zg==")"},
      {"fo", R"("Zm8=")"},
      {"foo", R"("Zm9v")"},
      {"foob", R"("Zm9vYg==")"},
      {std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16),
       R"("ABEiM0RVZneImaq7zN3u/w==")"},
      {"\xfb\xff", R"("+/8=")"},
  };
  for (const auto& [in, want] : cases) {
    std::string out = "[";
    appendBase64(out, in);
    EXPECT_EQ(out, "[" + want);
  }
}

TEST(JsonWriter, TimesLikeTimeMarshalJSON) {
  using gotext::DateTime;
  // Fields run year, month, day, hour, minute, second, nanoseconds, offset in seconds. Z appears
  // for offset 0 exactly; 30 s is not zero yet has no whole minute, hence +00:00, and -30 s gives
  // the same rather than -00:00.
  const std::vector<std::pair<DateTime, std::string>> cases = {
      {{2025, 1, 2, 3, 4, 5, 0, 0}, R"("2025-01-02T03:04:05Z")"},
      {{2025, 1, 2, 3, 4, 5, 1, 0}, R"("2025-01-02T03:04:05.000000001Z")"},
      {{2025, 1, 2, 3, 4, 5, 500000000, -8 * 3600}, R"("2025-01-02T03:04:05.5-08:00")"},
      {{2025, 12, 18, 23, 31, 36, 120000000, 5 * 3600 + 1800}, R"("2025-12-18T23:31:36.12+05:30")"},
      {{0, 1, 1, 0, 0, 0, 0, 0}, R"("0000-01-01T00:00:00Z")"},
      {{9999, 12, 31, 23, 59, 59, 999999999, 0}, R"("9999-12-31T23:59:59.999999999Z")"},
      // Offsets that are not whole minutes lose their seconds.
      {{2025, 1, 2, 3, 4, 5, 0, 30}, R"("2025-01-02T03:04:05+00:00")"},
      {{2025, 1, 2, 3, 4, 5, 0, -30}, R"("2025-01-02T03:04:05+00:00")"},
  };
  for (const auto& [t, want] : cases) {
    std::string out;
    ASSERT_FALSE(appendTime(out, t)) << want;
    EXPECT_EQ(out, want);
  }
  for (const std::int64_t year : {std::int64_t{10000}, std::int64_t{-1}}) {
    std::string out = "x";
    EXPECT_EQ(appendTime(out, DateTime{year, 1, 1, 0, 0, 0, 0, 0}).message(),
              "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]");
    EXPECT_EQ(out, "x");
  }
}

TEST(JsonWriter, StringMapsAreCompactWithKeysInByteOrder) {
  EXPECT_EQ(encodeStringMap({}), "{}");
  // Keys sort by unsigned byte: empty, B (42), a (61), "a<", b (62), then é starting at c3.
  // Comparing as signed char would put é ahead of B.
  EXPECT_EQ(encodeStringMap({{"b", "1"}, {"a", "2"}, {"B", "3"}, {"\xc3\xa9", "4"}, {"a<", "5"}, {"", "6"}}),
            "{\"\":\"6\",\"B\":\"3\",\"a\":\"2\",\"a\\u003c\":\"5\",\"b\":\"1\",\"\xc3\xa9\":\"4\"}");
  // A failed status report as the cloud receives it.
  EXPECT_EQ(encodeStringMap({{"status", "FAILED"},
                             {"statusReason", "SQL execution error: near \"<\"\nline 2"},
                             {"stoppedAt", "2025-12-18T23:31:36Z"}}),
            R"({"status":"FAILED","statusReason":"SQL execution error: near \"\u003c\"\nline 2",)"
            R"("stoppedAt":"2025-12-18T23:31:36Z"})");
}

// Writes the same document through either mode.
void writeSample(Writer& w) {
  // Inside an object each value is preceded by its key; the Writer supplies the commas. Empty
  // maps, objects and arrays are included because they must close on the same line even when
  // indenting.
  w.beginObject();
  w.key("name");
  w.str("n<");
  w.key("list");
  w.strings({"a", "b"});
  w.key("nil");
  w.null();
  w.key("empty");
  w.stringMap({});
  w.key("obj");
  w.beginObject();
  w.key("y");
  w.int64(2);
  w.key("z");
  w.uint64(1);
  w.endObject();
  w.key("t");
  // ASSERT returns from this helper alone, so the calling test goes on to compare the incomplete
  // text.
  ASSERT_FALSE(w.time({2025, 12, 18, 23, 31, 36, 120000000, 5 * 3600 + 1800}));
  w.key("f");
  ASSERT_FALSE(w.float64(1.5));
  w.key("nested");
  w.beginArray();
  w.beginObject();
  w.endObject();
  w.beginObject();
  w.key("a");
  w.boolean(true);
  w.endObject();
  w.endArray();
  w.key("bytes");
  w.base64("hi");
  w.key("none");
  w.beginArray();
  w.endArray();
  w.endObject();
}

TEST(JsonWriter, IndentedOutputMatchesMarshalIndent) {
  std::string out;
  Writer w(out, "  ");
  writeSample(w);
  EXPECT_EQ(out, R"({
  "name": "n\u003c",
  "list": [
    "a",
    "b"
  ],
  "nil": null,
  "empty": {},
  "obj": {
    "y": 2,
    "z": 1
  },
  "t": "2025-12-18T23:31:36.12+05:30",
  "f": 1.5,
  "nested": [
    {},
    {
      "a": true
    }
  ],
  "bytes": "aGk=",
  "none": []
})");
}

TEST(JsonWriter, CompactWriterAndFailedValues) {
  std::string out;
  Writer w(out);
  writeSample(w);
  EXPECT_EQ(out,
            R"({"name":"n\u003c","list":["a","b"],"nil":null,"empty":{},"obj":{"y":2,"z":1},)"
            R"("t":"2025-12-18T23:31:36.12+05:30","f":1.5,"nested":[{},{"a":true}],"bytes":"aGk=","none":[]})");

  // A value that cannot be written leaves no separator behind.
  std::string arr;
  Writer a(arr);
  a.beginArray();
  a.int64(1);
  // The comma has to wait until the value is known to be writable; written up front, the two
  // refused values would leave [1,,,2].
  EXPECT_TRUE(a.float64(std::nan("")));
  EXPECT_TRUE(a.time({10000, 1, 1, 0, 0, 0, 0, 0}));
  a.int64(2);
  a.endArray();
  EXPECT_EQ(arr, "[1,2]");
}

}  // namespace
}  // namespace velto::json

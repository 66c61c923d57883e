/*
 * Tests the strict JSON layer. parse() refuses a byte order mark, a key given twice at any depth,
 * trailing text, invalid UTF-8, lone surrogates, raw control characters and too deep nesting, and
 * each error text ends with a line and column. read_as<T> converts text through a Decoder
 * specialisation: here one for Sample, built on RecordReader. The writers keep member order and
 * refuse text that is not UTF-8.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "norvane/core/json.hpp"

using namespace norvane::json;

namespace {

// Each error text names the position too, so a case checks where the parser stopped as well as
// why.
struct ParseCase {
  const char* name;
  std::string text;
  const char* error;  // nullptr: parses
};

TEST(StrictJson, ParseTable) {
  const ParseCase cases[] = {
      {"object", R"({"a": 1, "b": [true, null]})", nullptr},
      {"surrounding white space", " \n\t{}\r\n ", nullptr},
      {"bom refused", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"duplicate key", R"({"a": 1, "a": 2})", "duplicate key `a` at line 1 column 12"},
      {"nested duplicate", "{\"x\": {\"k\": 1,\n \"k\": 2}}", "duplicate key `k` at line 2 column 4"},
      {"empty input", "", "EOF while parsing a value at line 1 column 0"},
      {"trailing text", "{} x", "trailing characters at line 1 column 4"},
      {"two values", "1 2", "trailing characters at line 1 column 3"},
      {"invalid utf-8 in text", "\"\xC3\x28\"", "invalid unicode code point at line 1 column 2"},
      {"overlong utf-8", "\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},
      {"lone surrogate escape", R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"surrogate pair", R"("\ud83d\ude00")", nullptr},
      {"raw control character", "\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"leading zero", "01", "invalid number at line 1 column 2"},
      {"trailing comma", "[1,]", "trailing comma at line 1 column 4"},
      {"unquoted key", "{a:1}", "key must be a string at line 1 column 2"},
      {"deep nesting", std::string(200, '['), "recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error().text());
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
  }
}

// Large objects take another path for the duplicate check than small ones: both must refuse a key
// given twice wherever it comes, and keep the members in the order read.
TEST(StrictJson, LargeObjectsKeepOrderAndRefuseDuplicates) {
  // Keys count down: n = 3 gives {"k3":0,"k2":1,"k1":2}, so k1 always holds n - 1 and the first
  // key read is k{n}. A repeat appends one more member at the end.
  auto object_of = [](size_t n, std::optional<size_t> repeat) {
    std::string s = "{";
    for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + ("\"k" + std::to_string(n - i) + "\":" + std::to_string(i));
    if (repeat) s += ",\"k" + std::to_string(*repeat) + "\":0";
    return s + "}";
  };
  for (size_t n : {3u, 15u, 16u, 17u, 200u}) {
    auto ok = parse(object_of(n, std::nullopt));
    ASSERT_TRUE(ok.ok()) << n;
    const Value& root = ok.value().root();
    ASSERT_EQ(root.size(), n);
    EXPECT_EQ(root.begin().key(), "k" + std::to_string(n));  // reading order, not sorted
    EXPECT_EQ(root.at("k1"), n - 1);
    // Repeating k1 duplicates the member just before it; repeating k{n} duplicates the very first
    // one. Both ends of the object are checked.
    for (size_t repeat : {size_t{1}, n}) {
      auto dup = parse(object_of(n, repeat));
      ASSERT_FALSE(dup.ok()) << n << " " << repeat;
      // message is the bare text, without the line and column that text() appends.
      EXPECT_EQ(dup.error().message, "duplicate key `k" + std::to_string(repeat) + "`");
    }
  }
}

TEST(StrictJson, IntegersKeepTheirRange) {
  struct Case {
    const char* text;
    const char* as_i64;  // expected error text of reading as i64, or nullptr
  } cases[] = {
      {"9223372036854775807", nullptr},
      {"-9223372036854775808", nullptr},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 1"},
      {"1.0", "invalid type: floating point `1.0`, expected i64 at line 1 column 1"},
      {"1e3", "invalid type: floating point `1000.0`, expected i64 at line 1 column 1"},
      {"\"5\"", "invalid type: string \"5\", expected i64 at line 1 column 1"},
      {"99999999999999999999", "invalid type: floating point `1e+20`, expected i64 at line 1 column 1"},
  };
  // 9223372036854775808, one past the largest i64, is still read as an integer and refused for its
  // range. 99999999999999999999 comes back as the float 1e+20, so its error is a type error.
  for (const auto& c : cases) {
    auto r = read_as<int64_t>(c.text);
    if (c.as_i64 == nullptr) {
      EXPECT_TRUE(r.ok()) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().text(), c.as_i64) << c.text;
    }
  }
}

struct Sample {
  std::string action;
  int64_t version = 0;
  std::optional<std::string> url;
  bool conflict = false;
  std::vector<std::string> ids;
};

}  // namespace

template <>
struct norvane::json::Decoder<Sample> {
  // All fields are read before r.error() is checked once, so any failed read turns the whole
  // record into an error.
  static norvane::Result<Sample, JsonError> decode(const Document& doc, const Value& v) {
    RecordReader r(doc, v, "Sample");
    Sample s;
    s.action = r.required<std::string>("action");
    s.version = r.required<int64_t>("version");
    // By the cases below, url may be absent or null, whereas a null conflict is refused rather
    // than defaulted.
    s.url = r.optional<std::string>("url");
    s.conflict = r.defaulted<bool>("conflict", false);
    s.ids = r.defaulted<std::vector<std::string>>("ids", {});
    if (r.error()) return norvane::err(*r.error());
    return s;
  }
};

// Unknown members such as extra are ignored. A missing field is reported at the object's start; a
// value of the wrong type is reported at its own position.
TEST(StrictJson, RecordPresenceRules) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"action":"new","version":-3,"extra":{"deep":[1]}})", nullptr},
      {R"({"action":"new","version":1,"url":null,"conflict":true})", nullptr},
      {R"({"version":1})", "missing field `action` at line 1 column 1"},
      {R"({"action":"new","version":1,"conflict":null})", "invalid type: null, expected a boolean at line 1 column 40"},
      {"{\"action\":\"new\",\n\"version\":1.5}",
       "invalid type: floating point `1.5`, expected i64 at line 2 column 11"},
      {R"({"action":"new","version":1,"ids":["a",2]})",
       "invalid type: integer `2`, expected a string at line 1 column 40"},
      {R"([1,2])", "invalid type: sequence, expected struct Sample at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = read_as<Sample>(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << (r.ok() ? "" : r.error().text());
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
  }
}

// Members are written in insertion order, not sorted; the pretty form indents by two spaces.
TEST(StrictJson, WritersKeepOrderAndRefuseInvalidText) {
  Value v = Value::object();
  v["z"] = 1;
  v["a"] = Value::array();
  v["m"] = "é";
  EXPECT_EQ(dump_compact(v).value(), R"({"z":1,"a":[],"m":"é"})");
  EXPECT_EQ(dump_pretty(v).value(), "{\n  \"z\": 1,\n  \"a\": [],\n  \"m\": \"é\"\n}");
  // A Value may hold bytes that are not UTF-8, but writing it fails.
  Value bad = std::string("\xff");
  EXPECT_FALSE(dump_compact(bad).ok());
}

#include "json/reader.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/fields.hpp"

namespace zarnu::json {
namespace {

using BC = BufferedContent;

Result<BC> parse(std::string_view text) { return from_text<BC>(text); }

struct ValueCase {
  std::string text;
  BC expected;
};

TEST(JsonReader, ReadsValues) {
  const std::vector<ValueCase> cases = {
      {"null", BC(nullptr)},
      {" true ", BC(true)},
      {"false", BC(false)},
      {"0", BC(std::uint64_t{0})},
      {"-0", BC(-0.0)},
      {"18446744073709551615", BC(std::uint64_t{18446744073709551615ull})},
      {"18446744073709551616", BC(18446744073709551616.0)},
      {"-1", BC(std::int64_t{-1})},
      {"-9223372036854775808", BC(std::int64_t{INT64_MIN})},
      {"-9223372036854775809", BC(-9223372036854775809.0)},
      {"2.0", BC(2.0)},
      {"1e2", BC(100.0)},
      {"-1.5E-3", BC(-0.0015)},
      {"1e-400", BC(0.0)},
      {"\"\"", BC("")},
      {R"("a\"b\\c\/d\b\f\n\r\t")", BC("a\"b\\c/d\b\f\n\r\t")},
      {R"("\u00e9\u00E9")", BC("\xc3\xa9\xc3\xa9")},
      {R"("\ud83d\ude00")", BC("\xf0\x9f\x98\x80")},
      {"\"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"", BC("\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80")},
      {"[]", BC(Array{})},
      {"[1,[true],{}]", BC(Array{BC(std::uint64_t{1}), BC(Array{BC(true)}), BC(Object{})})},
      {R"({"a":1,"a":null,"b":"x"})",
       BC(Object{{"a", BC(std::uint64_t{1})}, {"a", BC(nullptr)}, {"b", BC("x")}})},
      {" \t\r\n{ \"k\" : [ ] } \n", BC(Object{{"k", BC(Array{})}})},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message;
    EXPECT_EQ(*v, c.expected) << c.text;
    if (c.expected.is<double>()) {
      EXPECT_EQ(std::signbit(v->as<double>()), std::signbit(c.expected.as<double>())) << c.text;
    }
  }
}

struct ErrorCase {
  std::string text;
  std::string message;  // the whole message, position included
};

TEST(JsonReader, RefusesWithPosition) {
  const std::vector<ErrorCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"x", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 1"},
      {"-1e400", "number out of range at line 1 column 1"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12g4")", "invalid escape at line 1 column 6"},
      {R"("\ud83d")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud83dx")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud83d\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ude00")", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"\xc3\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid UTF-8 in string at line 1 column 2"},  // encoded surrogate
      {"\"\xc0\xaf\"", "invalid UTF-8 in string at line 1 column 2"},      // overlong
      {"[1,\n 2,\n x]", "expected value at line 3 column 2"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},  // a byte-order mark
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().message, c.message) << c.text;
  }
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReader, NestingLimitCountsTheOutermostLevel) {
  EXPECT_TRUE(parse(nested(127)));
  auto deep = parse(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded at line 1 column 128");
  // Levels closed again free their depth.
  std::string wide = "[";
  for (int i = 0; i < 300; ++i) wide += nested(100) + ",";
  wide += "1]";
  EXPECT_TRUE(parse(wide));
}

TEST(JsonReader, SkipsAnyDepthWithoutRecursion) {
  // A million open brackets would exhaust a recursive skipper's stack.
  const std::string deep = "{\"x\":" + nested(1'000'000) + ",\"y\":" + "[{\"a\":[null,1.5e3,\"\\u00e9\"]}]}";
  Reader r(deep);
  ASSERT_TRUE(r.begin_object());
  std::string scratch;
  auto key = r.next_key(scratch);
  ASSERT_TRUE(key && *key && **key == "x");
  ASSERT_TRUE(r.skip_value());
  key = r.next_key(scratch);
  ASSERT_TRUE(key && *key && **key == "y");
  ASSERT_TRUE(r.skip_value());
  key = r.next_key(scratch);
  ASSERT_TRUE(key && !*key);
  EXPECT_TRUE(r.finish());
}

// Skipping within the limit takes exactly what read_value() takes, at any level, empty
// containers included; keep_skips_within_limit() makes skip_value() do so until turned off.
TEST(JsonReader, SkipsWithinTheLimitAsReadValueReads) {
  for (const std::string inner : {"[]", "{}", "[1]", "{\"a\":1}"}) {
    for (std::size_t depth : {126, 127}) {
      const std::string open = std::string(depth - 1, '[');
      const std::string text = "{\"x\":" + open + inner + std::string(depth - 1, ']') + "}";
      SCOPED_TRACE(text.substr(text.size() - 12));
      auto reader_at_x = [&] {
        Reader r(text);
        std::string scratch;
        EXPECT_TRUE(r.begin_object());
        EXPECT_TRUE(r.next_key(scratch));
        return r;
      };
      Reader a = reader_at_x(), b = reader_at_x(), c = reader_at_x(), d = reader_at_x();
      const bool reads = a.read_value().has_value();
      EXPECT_EQ(reads, depth == 126);
      EXPECT_EQ(b.skip_value_within_limit().has_value(), reads);
      c.keep_skips_within_limit(true);
      EXPECT_EQ(c.skip_value().has_value(), reads);
      d.keep_skips_within_limit(true);
      d.keep_skips_within_limit(false);
      EXPECT_TRUE(d.skip_value());
    }
  }
}

TEST(JsonReader, SkippedValuesAreStillChecked) {
  const std::vector<ErrorCase> cases = {
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"[\"\\q\"]", "invalid escape at line 1 column 4"},
      {"[1e999]", "number out of range at line 1 column 2"},
      {"[[[]]", "EOF while parsing a list at line 1 column 5"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"[2" + std::string(308, '0') + "]", "number out of range at line 1 column 2"},
      {"[-2" + std::string(308, '0') + "]", "number out of range at line 1 column 2"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    auto skipped = r.skip_value();
    ASSERT_FALSE(skipped) << c.text;
    EXPECT_EQ(skipped.error().message, c.message) << c.text;
    auto read = parse(c.text);  // reading refuses the same, at the same place
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message, c.message) << c.text;
  }
  // The largest integers a double holds are skipped as they are read.
  for (const std::string text :
       {"[1" + std::string(308, '0') + "]", "[-1" + std::string(308, '0') + "]"}) {
    Reader r(text);
    EXPECT_TRUE(r.skip_value()) << text;
    EXPECT_TRUE(parse(text)) << text;
  }
}

// The count of a container just opened, and that counting left the reader where it was.
std::size_t count_after_open(std::string_view text) {
  Reader r(text);
  auto opened = text.starts_with('{') ? r.begin_object() : r.begin_array();
  EXPECT_TRUE(opened) << text;
  const std::size_t count = r.count_elements();
  EXPECT_EQ(r.offset(), 1u) << text;
  return count;
}

TEST(JsonReader, CountsElementsAheadOfReading) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"[]", 0},
      {"[ \n]", 0},
      {"{}", 0},
      {"[1]", 1},
      {"[1, 2 ,3]", 3},
      {R"([1,[2,3],{"a":[4,5],"b":{}},[]])", 4},
      {R"({"a":1,"b":[1,2],"c":{"d":2}})", 3},
      {R"(["a,b]}","c\"],[{","\\",""])", 4},  // brackets, commas and quotes in strings
      {R"(["\\\"]"])", 1},
      // Malformed as far as the count sees: unclosed, or a comma without an element.
      {"[1,2", 0},
      {"[1,,2]", 0},
      {"[1,]", 0},
      {"[,1]", 0},
      {R"(["a])", 0},
  };
  for (const auto& [text, count] : cases) EXPECT_EQ(count_after_open(text), count) << text;
  // Strings and escapes across the 64-byte blocks the count takes the text in.
  for (std::size_t pad = 0; pad < 130; ++pad) {
    const std::string text = "[\"" + std::string(pad, 'x') + "\\\"],[" +
                             std::string(pad % 7, '\\') + std::string(pad % 7, '\\') +
                             "\",{\"k\":[" + std::string(pad, ' ') + "1,2]},3]";
    EXPECT_EQ(count_after_open(text), 3u) << text;
  }
}

TEST(JsonReader, CountingScansAtMostTwiceTheText) {
  // Each level's count passes over all the levels inside it.
  const std::string deep = nested(50);
  Reader r(deep);
  std::vector<std::size_t> counts;
  for (int level = 0; level < 4; ++level) {
    ASSERT_TRUE(r.begin_array());
    ASSERT_TRUE(r.next_element());
    counts.push_back(r.count_elements());
  }
  EXPECT_EQ(counts, (std::vector<std::size_t>{1, 1, 0, 0}));
}

TEST(JsonReader, KeysWithoutEscapesAreViewsOfTheInput) {
  const std::string text = R"({"plain":1,"esc\u0061ped":2})";
  Reader r(text);
  ASSERT_TRUE(r.begin_object());
  std::string scratch;
  auto k1 = r.next_key(scratch);
  ASSERT_TRUE(k1 && *k1);
  EXPECT_EQ(**k1, "plain");
  EXPECT_GE((*k1)->data(), text.data());
  EXPECT_LT((*k1)->data(), text.data() + text.size());
  ASSERT_TRUE(r.skip_value());
  auto k2 = r.next_key(scratch);
  ASSERT_TRUE(k2 && *k2);
  EXPECT_EQ(**k2, "escaped");
}

}  // namespace
}  // namespace zarnu::json

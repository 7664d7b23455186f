/*
 * Checks the text the JSON writer produces, first against fixed tables and then by handing it to a
 * reader. The tables cover string escapes, repair of ill-formed UTF-8, number text and the two
 * layouts. Seeded random input covers combinations the tables leave out, with a fresh Writer for
 * each value. One test compares with Python's json module: it passes files through a temporary
 * folder and is skipped when the interpreter cannot run.
 */
#include "json/writer.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/fields.hpp"

namespace zarnu::json {
namespace {

TEST(JsonWriter, EscapesStrings) {
  // Inputs with their expected text, quotes included. The control-byte case passes a length of 3,
  // because a plain C string would stop at the NUL. DEL, the slash and U+2028 pass through
  // unescaped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nbreak\ttab\rcr\bbs\fff", R"("line\nbreak\ttab\rcr\bbs\fff")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"/ \xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80", "\"/ \xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80\""},
      // Each ill-formed sequence becomes one U+FFFD (EF BF BD): the longest start of a
      // well-formed sequence, else a single byte.
      {"\xff\xfe", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"a\x80z", "\"a\xef\xbf\xbdz\""},
      {"a\xc3", "\"a\xef\xbf\xbd\""},
      {"\xe2\x82x", "\"\xef\xbf\xbdx\""},
      {"\xf0\x9f\x98\"", "\"\xef\xbf\xbd\\\"\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                                  // overlong
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},                  // surrogate
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // > U+10FFFF
      {"\xe0\xa0\xc3\xa9", "\"\xef\xbf\xbd\xc3\xa9\""},
  };
  for (const auto& [in, out] : cases) {
    Writer w;
    w.string(in);
    EXPECT_EQ(w.text(), out);
  }
}

TEST(JsonWriter, AnyBytesGiveTextTheReaderTakes) {
  std::mt19937 rng(3);
  for (int i = 0; i < 2000; ++i) {
    std::string bytes;
    for (int n = static_cast<int>(rng() % 12); n > 0; --n) {
      // Mostly bytes of multi-byte sequences, so that well- and ill-formed ones mix.
      const auto b = rng() % 4 ? 0x80 + rng() % 0x80 : rng() % 0x80;
      bytes.push_back(static_cast<char>(b));
    }
    Writer w;
    w.begin_object().key(bytes).string(bytes).end_object();
    // Only acceptance is checked: the strings read back can differ from bytes, since ill-formed
    // sequences were replaced on writing.
    auto back = from_text<BufferedContent>(w.text());
    ASSERT_TRUE(back) << w.text() << ": " << back.error().message;
  }
}

TEST(JsonWriter, Numbers) {
  // A whole number keeps its ".0", which tells it from an integer. JSON has no NaN or infinity, so
  // both become null.
  const std::vector<std::pair<double, std::string>> doubles = {
      {1.0, "1.0"}, {0.1, "0.1"}, {-2.5, "-2.5"}, {1e300, "1e+300"}, {0.0, "0.0"},
      {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [d, text] : doubles) {
    Writer w;
    w.number(d);
    EXPECT_EQ(w.text(), text) << d;
  }
  // Floats must be written at their own precision: 1.15f widened to double is about 1.149999976,
  // which would come out as a long fraction instead of 1.15.
  const std::vector<std::pair<float, std::string>> floats = {
      {1.0f, "1.0"}, {1.15f, "1.15"}, {0.8f, "0.8"}, {0.85f, "0.85"}, {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& [f, text] : floats) {
    Writer w;
    w.number(f);
    EXPECT_EQ(w.text(), text) << f;
  }
  Writer w;
  w.begin_array().integer(INT64_MIN).unsigned_integer(UINT64_MAX).integer(-7).end_array();
  EXPECT_EQ(w.text(), "[-9223372036854775808,18446744073709551615,-7]");
}

TEST(JsonWriter, CompactAndPrettyLayouts) {
  auto build = [](Writer& w) {
    w.begin_object();
    w.key("a").integer(1);
    w.key("empty_obj").begin_object().end_object();
    w.key("empty_arr").begin_array().end_array();
    w.key("list").begin_array().integer(1).begin_object().key("x").null().end_object().end_array();
    w.key("s").string("t");
    w.end_object();
  };
  Writer compact(Style::Compact);
  build(compact);
  EXPECT_EQ(compact.text(), R"({"a":1,"empty_obj":{},"empty_arr":[],"list":[1,{"x":null}],"s":"t"})");
  Writer pretty(Style::Pretty);
  build(pretty);
  EXPECT_EQ(pretty.text(),
            "{\n"
            "  \"a\": 1,\n"
            "  \"empty_obj\": {},\n"
            "  \"empty_arr\": [],\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": null\n"
            "    }\n"
            "  ],\n"
            "  \"s\": \"t\"\n"
            "}");
}

// Random values written compactly equal Python's json.dumps(v, ensure_ascii=False,
// separators=(",", ":")) of the same value, byte for byte.
TEST(JsonWriter, MatchesPythonCompactDumps) {
  if (std::system("/usr/bin/python3 -c 'import json' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no python3";
  std::mt19937 rng(7);
  auto random_string = [&] {
    // Every piece is a whole UTF-8 character, so joining them makes no ill-formed sequence and
    // replacement by U+FFFD plays no part in the comparison.
    static const std::vector<std::string> pieces = {
        "a", "Z", "0", " ", "\"", "\\", "/", "\n", "\t", "\r", "\b", "\f", std::string(1, '\x01'),
        std::string(1, '\x1f'), "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xe2\x80\xa8", "\xf0\x9f\x98\x80"};
    std::string s;
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
    return s;
  };
  std::vector<BufferedContent> values;
  for (int i = 0; i < 200; ++i) {
    Object members;
    members.emplace_back("t", BufferedContent(random_string()));
    // Moves a 32-bit draw down by 2^31, into -2147483648 to 2147483647. The product starts from an
    // int64_t because 2^31 does not fit in a 32-bit int.
    members.emplace_back("id", BufferedContent(static_cast<std::int64_t>(rng()) - std::int64_t{1} * (1 << 30) * 2));
    // Puts the draw in the upper half, so a draw of 2^31 or more gives a value above INT64_MAX.
    members.emplace_back("u", BufferedContent(static_cast<std::uint64_t>(rng()) << 32));
    members.emplace_back("b", BufferedContent(rng() % 2 == 0));
    members.emplace_back("n", BufferedContent(nullptr));
    Array list;
    // The bound is drawn again on each pass and is at most 3, so the list gets zero to three
    // strings.
    for (int k = 0; k < static_cast<int>(rng() % 4); ++k) list.emplace_back(random_string());
    members.emplace_back("list", BufferedContent(std::move(list)));
    values.emplace_back(std::move(members));
  }
  char dir_template[] = "/tmp/zarnu-json-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  std::string ours;
  {
    // The enclosing block closes this stream, which flushes the file before Python opens it.
    std::ofstream in(dir + "/in.jsonl", std::ios::binary);
    for (const auto& v : values) {
      Writer w;
      w.value(v);
      in << w.text() << "\n";
      ours += w.text() + "\n";
    }
  }
  // The shell gets the script in single quotes, so the Python code uses double quotes only. Line
  // breaks inside strings are escaped, so each value is one line.
  const std::string cmd = "/usr/bin/python3 -c 'import json,sys\n"
                          "for line in open(sys.argv[1], encoding=\"utf-8\"):\n"
                          "    sys.stdout.write(json.dumps(json.loads(line), ensure_ascii=False, "
                          "separators=(\",\", \":\")) + \"\\n\")' " +
                          dir + "/in.jsonl > " + dir + "/out.jsonl";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream out(dir + "/out.jsonl", std::ios::binary);
  const std::string theirs((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  // EXPECT rather than ASSERT, so the folder is removed even after a mismatch.
  EXPECT_EQ(ours, theirs);
  std::system(("rm -rf " + dir).c_str());
}

TEST(JsonWriter, ReaderTakesBackWhatTheWriterWrites) {
  // Already in the writer's compact form, since the comparison is exact. The repeated key "a" must
  // survive in its place, 0 must stay an integer, and -0.0 must keep its sign and fraction.
  const std::vector<std::string> texts = {
      R"({"a":[1,-2,3.5,true,false,null,"x\n\u0001"],"a":{}})",
      R"([[],{},"",0,-0.0,1e+300])",
  };
  for (const auto& t : texts) {
    auto v = from_text<BufferedContent>(t);
    ASSERT_TRUE(v) << v.error().message;
    Writer w;
    w.value(*v);
    EXPECT_EQ(w.text(), t);
  }
}

}  // namespace
}  // namespace zarnu::json

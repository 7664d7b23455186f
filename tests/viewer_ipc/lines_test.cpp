/*
 * Pins the JSON text that a main client and a viewer exchange, one message per line, and the code
 * that moves those lines through file descriptors. Tables of messages and texts drive `to_line`
 * and `parse_line` directly, first for exact output, then for input that is read leniently or
 * refused. The later tests send bytes through real pipes: `pipe_with` or `write_line` fills one
 * end, and `LineReader` or `read_to_viewer_lines` takes them from the other.
 */
#include "viewer/ipc/lines.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"

namespace zarnu::viewer::ipc {
namespace {

namespace to = to_viewer;
namespace from = from_viewer;
using net::proto::RTCIceCandidateInit;
using net::proto::User;
using net::proto::UserId;

// The expected hello line and the search for `hunter2` in the debug test both repeat these values,
// so change them together.
IceWire full_ice() {
  IceWire ice;
  ice.stun = {"stun:a:3478", "stun:b:3478"};
  ice.turn_url = "turn:t:3478";
  ice.turn_username = "bo";
  ice.turn_credential = platform::Secret("hunter2");
  ice.force_relay = true;
  return ice;
}

// Each row is checked in both directions, so key order, nulls and number format are fixed too.
// Floats take their shortest form: 0.8f is written as 0.8, not as the 0.800000011920929 it becomes
// when widened to double, and 2.0f keeps its `.0`.
TEST(ViewerLines, WritesEachVariantInItsShape) {
  const struct {
    ToViewer message;
    std::string line;
  } to_cases[] = {
      {{to::Hello{User{UserId{7}, "bo"}, "game", full_ice(), config::WindowRect{-5, 10, 1280, 720},
                  true, true, 150, true, 0.8f}},
       R"({"t":"hello","d":{"streamer":{"id":7,"username":"bo"},"title":"game","ice":{"stun":)"
       R"(["stun:a:3478","stun:b:3478"],"turn_url":"turn:t:3478","turn_username":"bo",)"
       R"("turn_credential":"hunter2","force_relay":true},"window":{"x":-5,"y":10,"w":1280,)"
       R"("h":720},"fullscreen":true,"show_stats":true,"delay_ms":150,"delay_auto":true,)"
       R"("volume":0.8}})"},
      {{to::Hello{User{UserId{7}, "bo"}, "", IceWire{}, std::nullopt, false, false, 0, false,
                  2.0f}},
       R"({"t":"hello","d":{"streamer":{"id":7,"username":"bo"},"title":"","ice":{"stun":[],)"
       R"("turn_url":null,"turn_username":null,"turn_credential":null,"force_relay":false},)"
       R"("window":null,"fullscreen":false,"show_stats":false,"delay_ms":0,"delay_auto":false,)"
       R"("volume":2.0}})"},
      {{to::Prefs{150, true, false, 1.15f}},
       R"({"t":"prefs","d":{"delay_ms":150,"delay_auto":true,"show_stats":false,"volume":1.15}})"},
      {{to::Offer{"v=0\r\no=- 1\r\n"}}, R"({"t":"offer","d":{"sdp":"v=0\r\no=- 1\r\n"}})"},
      {{to::Ended{}}, R"({"t":"ended"})"},
      {{to::Stop{}}, R"({"t":"stop"})"},
  };
  for (const auto& c : to_cases) {
    EXPECT_EQ(to_line(c.message), c.line + "\n") << c.message.tag();
    EXPECT_EQ(parse_line<ToViewer>(c.line), c.message) << c.line;
  }
  // In the raw strings `\t` and `\r\n` are escapes as JSON spells them, while the messages hold
  // the real control characters. An unescaped newline inside an SDP would split one message into
  // two lines.
  const struct {
    FromViewer message;
    std::string line;
  } from_cases[] = {
      {{from::Status{"Connected", 1920, 1080, 59.94f, 8000, 3, 150, 128, "H.264"}},
       R"({"t":"status","d":{"link":"Connected","width":1920,"height":1080,"fps":59.94,)"
       R"("kbps":8000,"decode_errors":3,"delay_ms":150,"audio_kbps":128,"codec":"H.264"}})"},
      {{from::Volume{0.8f}}, R"({"t":"volume","d":{"volume":0.8}})"},
      {{from::Window{{1, 2, 3, 4}}}, R"({"t":"window","d":{"rect":{"x":1,"y":2,"w":3,"h":4}}})"},
      {{from::Report{"a\tb"}}, R"({"t":"report","d":{"message":"a\tb"}})"},
      {{from::Closed{"eof"}}, R"({"t":"closed","d":{"reason":"eof"}})"},
      {{from::Answer{"v=0\r\n"}}, R"({"t":"answer","d":{"sdp":"v=0\r\n"}})"},
  };
  for (const auto& c : from_cases) {
    EXPECT_EQ(to_line(c.message), c.line + "\n") << c.message.tag();
    EXPECT_EQ(parse_line<FromViewer>(c.line), c.message) << c.line;
  }
}

// The candidate is JSON twice over: `serialize()` gives an object as text, and that text becomes a
// string field, hence the escaped quotes. A receiver has to parse the line first and then
// deserialize the string.
TEST(ViewerLines, CandidateTravelsAsAStringOfItsJsonText) {
  // Both last optionals are empty, yet the expected text shows only `usernameFragment` as null;
  // the other is left out altogether.
  const RTCIceCandidateInit candidate{"candidate:1 1 udp 1 10.0.0.1 5000 typ host", "0", 0,
                                      std::nullopt, std::nullopt};
  const std::string line = to_line(FromViewer{from::Ice{candidate.serialize()}});
  EXPECT_EQ(line,
            R"({"t":"ice","d":{"candidate":"{\"candidate\":\"candidate:1 1 udp 1 10.0.0.1 5000 )"
            R"(typ host\",\"sdpMid\":\"0\",\"sdpMLineIndex\":0,\"usernameFragment\":null}"}})"
            "\n");
  auto read = parse_line<FromViewer>(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(read);
  EXPECT_EQ(RTCIceCandidateInit::deserialize(std::get<from::Ice>(read->value).candidate),
            candidate);
}

// JSON has no infinity, so the float becomes null on the way out, and the reader takes no null
// where a float is due. The receiver refuses such a message instead of reading some other number.
TEST(ViewerLines, NonFiniteFloatIsWrittenAsNullAndRefused) {
  const std::string line =
      to_line(FromViewer{from::Volume{std::numeric_limits<float>::infinity()}});
  EXPECT_EQ(line, "{\"t\":\"volume\",\"d\":{\"volume\":null}}\n");
  EXPECT_FALSE(parse_line<FromViewer>(std::string_view(line).substr(0, line.size() - 1)));
}

// Lines that read, each beside the message it reads as.
TEST(ViewerLines, ReadsTheEnvelopeLeniently) {
  // Keys may come in either order, unknown keys are skipped, and arrays may stand for objects with
  // values in field order. Absent fields take defaults: prefs with just `delay_ms` and
  // `show_stats` reads as `delay_auto` false and volume 0.8. In the last row `[["s"],"u"]` fills
  // `stun` and `turn_url` and leaves the other ICE fields empty.
  const struct {
    std::string line;
    ToViewer message;
  } cases[] = {
      {R"({"d":{"sdp":"x"},"t":"offer"})", {to::Offer{"x"}}},
      {R"({"t":"offer","extra":[1,{"a":null}],"d":{"sdp":"x","more":1}})", {to::Offer{"x"}}},
      {R"(  {"t":"stop"}  )", {to::Stop{}}},
      {R"({"t":"stop","d":null})", {to::Stop{}}},
      {R"({"d":null,"t":"ended"})", {to::Ended{}}},
      {R"(["ended",null])", {to::Ended{}}},
      {R"(["offer",{"sdp":"x"}])", {to::Offer{"x"}}},
      {R"({"t":"prefs","d":{"delay_ms":5,"show_stats":true}})", {to::Prefs{5, false, true, 0.8f}}},
      {R"({"t":"hello","d":{"streamer":{"id":1,"username":"a"},"title":"t","ice":{}}})",
       {to::Hello{User{UserId{1}, "a"}, "t", IceWire{}, std::nullopt, false, false, 0, false,
                  0.8f}}},
      {R"({"t":"hello","d":{"ice":[],"title":"t","streamer":[1,"a"]}})",
       {to::Hello{User{UserId{1}, "a"}, "t", IceWire{}, std::nullopt, false, false, 0, false,
                  0.8f}}},
      {R"({"t":"hello","d":{"streamer":{"id":1,"username":"a"},"title":"t","ice":[["s"],"u"],)"
       R"("window":[-1,2,3,4]}})",
       {to::Hello{User{UserId{1}, "a"}, "t", IceWire{{"s"}, "u", {}, {}, false},
                  config::WindowRect{-1, 2, 3, 4}, false, false, 0, false, 0.8f}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_line<ToViewer>(c.line), c.message) << c.line;

  // An unfamiliar link text is kept as it came, the whole number 1 is accepted for a float, and
  // the absent `delay_ms`, `audio_kbps` and `codec` become 0, 0 and an empty text.
  EXPECT_EQ(parse_line<FromViewer>(
                R"({"t":"status","d":{"link":"Odd","width":0,"height":0,"fps":1,"kbps":0,)"
                R"("decode_errors":0}})"),
            (FromViewer{from::Status{"Odd", 0, 0, 1.0f, 0, 0, 0, 0, ""}}));
  EXPECT_EQ(parse_line<FromViewer>(R"({"t":"window","d":{"rect":[1,2,3,4]}})"),
            (FromViewer{from::Window{{1, 2, 3, 4}}}));
}

// Lines that are refused, with a piece of the refusal; none quotes what the line held.
TEST(ViewerLines, RefusesStrictlyWithoutQuotingTheLine) {
  // These rows mark where the leniency stops. A known key may not repeat, even with the same
  // value. `stop` takes an absent or null `d`, but not an empty object. The outer pair may be an
  // array, the content of `offer` may not. Rows with `d` before `t` matter because the content
  // then comes before the tag that decides how to read it.
  const struct {
    std::string line;
    std::string fault;
  } cases[] = {
      {R"({"t":"offer"})", "missing field `d`"},
      {R"({"d":{"sdp":"x"}})", "missing field `t`"},
      {R"({"t":"stop","t":"stop"})", "duplicate field `t`"},
      {R"({"t":"offer","d":{"sdp":"x"},"d":{"sdp":"y"}})", "duplicate field `d`"},
      {R"({"t":"stop","d":{}})", "invalid type: map, expected unit variant"},
      {R"({"d":{},"t":"stop"})", "invalid type: map, expected unit variant"},
      {R"(["ended"])", "invalid length 1"},
      {R"({"t":"secret-tag"})", "unknown variant, expected one of `hello`"},
      {R"({"t":"Stop"})", "unknown variant"},
      {R"({"t":"offer","d":[ "x" ]})", "invalid type: sequence"},
      {R"({"t":"offer","d":{"sdp":7}})", "expected a string"},
      {R"({"t":"prefs","d":{"delay_ms":5}})", "missing field `show_stats`"},
      {R"({"t":"prefs","d":{"delay_ms":-5,"show_stats":true}})", "expected u32"},
      {R"({"t":"prefs","d":{"delay_ms":5.5,"show_stats":true}})", "expected u32"},
      {R"({"t":"prefs","d":{"delay_ms":5,"show_stats":"hidden-text"}})",
       "invalid type: string, expected a boolean"},
      {R"({"t":"prefs","d":{"delay_ms":5,"show_stats":true,"show_stats":false}})",
       "duplicate field `show_stats`"},
      {R"({"t":"hello","d":{"title":"t","ice":{}}})", "missing field `streamer`"},
      {R"({"t":"stop"} {"t":"stop"})", "trailing characters"},
      {R"({"t":"stop"},)", "trailing characters"},
      {R"("stop")", "invalid type: string, expected adjacently tagged enum ToViewer"},
      {R"({"t":"stop")", "EOF"},
  };
  for (const auto& c : cases) {
    const auto read = parse_line<ToViewer>(c.line);
    ASSERT_FALSE(read) << c.line;
    EXPECT_TRUE(read.error().starts_with("bad viewer message: ")) << read.error();
    EXPECT_NE(read.error().find(c.fault), std::string::npos) << c.line << " -> " << read.error();
    EXPECT_NE(read.error().find(" column "), std::string::npos) << read.error();
    // Both markers are planted in rows above, one as an unknown tag and one as a wrongly typed
    // value, where an error text could easily repeat its input.
    EXPECT_EQ(read.error().find("secret-tag"), std::string::npos) << read.error();
    EXPECT_EQ(read.error().find("hidden-text"), std::string::npos) << read.error();
  }
  const struct {
    std::string line;
    std::string fault;
  } from_cases[] = {
      {R"({"t":"window","d":{"rect":[1,2,3]}})", "invalid length 3"},
      {R"({"t":"window","d":{"rect":{"x":1,"y":2,"w":-3,"h":4}}})", "expected u32"},
      {R"({"d":{"rect":{"x":1,"y":2,"w":-3,"h":4}},"t":"window"})", "expected u32"},
      {R"({"t":"volume","d":{"volume":null}})", "expected f32"},
      {R"({"t":"status","d":{"link":"Connected","width":0,"height":0,"fps":0,"kbps":0}})",
       "missing field `decode_errors`"},
  };
  for (const auto& c : from_cases) {
    const auto read = parse_line<FromViewer>(c.line);
    ASSERT_FALSE(read) << c.line;
    EXPECT_NE(read.error().find(c.fault), std::string::npos) << c.line << " -> " << read.error();
    EXPECT_NE(read.error().find(" column "), std::string::npos) << read.error();
  }
}

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ViewerLines, BoundsDepthAndLength) {
  // The envelope is level 1: 31 more levels in a skipped key are taken, 32 are not.
  EXPECT_TRUE(parse_line<ToViewer>(R"({"x":)" + nested(31) + R"(,"t":"stop"})"));
  EXPECT_FALSE(parse_line<ToViewer>(R"({"x":)" + nested(32) + R"(,"t":"stop"})"));
  EXPECT_FALSE(parse_line<ToViewer>(R"({"d":)" + nested(32) + R"(,"t":"stop"})"));
  // Here `d` is level 2, so 31 more levels make 33, one past the limit of 32 that the first check
  // just reaches with 1 + 31.
  EXPECT_FALSE(parse_line<ToViewer>(R"({"t":"offer","d":{"sdp":"x","y":)" + nested(31) + "}}"));

  std::string at_limit = R"({"t":"offer","d":{"sdp":")";
  // The 3 leaves room for the closing `"}}` added after the filler, so the line comes to exactly
  // `MAX_LINE_BYTES`.
  at_limit += std::string(MAX_LINE_BYTES - at_limit.size() - 3, 'a') + R"("}})";
  ASSERT_EQ(at_limit.size(), MAX_LINE_BYTES);
  EXPECT_TRUE(parse_line<ToViewer>(at_limit));
  // Spaces around a line are accepted by the parser, so only the length can cause this refusal.
  const auto over = parse_line<ToViewer>(at_limit + " ");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), overlong_line_error(MAX_LINE_BYTES + 1));
}

TEST(ViewerLines, DebugFormsHideTheTurnCredential) {
  const IceWire ice = full_ice();
  std::ostringstream out;
  out << ice << ' ' << ToViewer{to::Hello{User{UserId{1}, "a"}, "t", ice, std::nullopt}};
  EXPECT_EQ(out.str().find("hunter2"), std::string::npos) << out.str();
  // Shows that the field is printed but masked; without this, the search above would also pass if
  // the field were left out.
  EXPECT_NE(out.str().find("turn_credential: Some(<redacted>)"), std::string::npos);
  EXPECT_EQ(fmt::format("{}", ice).find("hunter2"), std::string::npos);
}

// A pipe whose write end is fed `bytes` and closed.
int pipe_with(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Writing needs its own thread because a pipe holds a limited amount: a large input would block
  // here before anyone reads. The lambda copies `bytes`, as the detached thread may outlive this
  // call, and its close gives the reader the end of input.
  std::thread([fd = fds[1], bytes] {
    (void)write_all(fd, bytes);
    ::close(fd);
  }).detach();
  return fds[0];
}

using Item = LineReader::Item;

// Flattens the reader's items into strings so a whole run compares at once; an item that is
// neither a line nor overlong ends the loop.
std::vector<std::string> items_of(const std::string& bytes, std::size_t max_line) {
  const int fd = pipe_with(bytes);
  LineReader reader(fd, max_line);
  std::vector<std::string> out;
  for (;;) {
    const Item item = reader.next();
    if (const auto* line = std::get_if<LineReader::Line>(&item))
      out.push_back("line " + std::string(line->text));
    else if (const auto* over = std::get_if<LineReader::Overlong>(&item))
      out.push_back("overlong " + std::to_string(over->bytes));
    else
      break;
  }
  ::close(fd);
  return out;
}

TEST(ViewerLines, LineReaderSplitsAndSkipsOverlongLines) {
  using V = std::vector<std::string>;
  EXPECT_EQ(items_of("a\r\nb\n\nc", 10), (V{"line a", "line b", "line ", "line c"}));
  EXPECT_EQ(items_of("a\r\r\n", 10), (V{"line a\r"}));
  // The line ending is not held against the limit: ten characters plus `\r\n` pass with a limit of
  // 10, eleven characters do not, and reading picks up again at the following line.
  EXPECT_EQ(items_of("0123456789\r\n0123456789a\nok\n", 10),
            (V{"line 0123456789", "overlong 11", "line ok"}));
  // Eleven characters and the `\r` make 12: the `\r` is dropped from lines that are kept, not from
  // this count.
  EXPECT_EQ(items_of("0123456789a\r\n", 10), (V{"overlong 12"}));  // bytes before "\n"
  // A last line without its newline keeps to the same limit and loses its "\r" too.
  EXPECT_EQ(items_of("ok\n0123456789a", 10), (V{"line ok", "overlong 11"}));
  EXPECT_EQ(items_of("0123456789\r", 10), (V{"line 0123456789"}));
  EXPECT_EQ(items_of("ab\r", 10), (V{"line ab"}));
  // Longer than the buffer, to its end without a newline.
  EXPECT_EQ(items_of(std::string(20000, 'x') + "\nok\n" + std::string(20000, 'y'), 100),
            (V{"overlong 20000", "line ok", "overlong 20000"}));
  // A line of three buffers and five bytes must come back in one piece, so the reader has to
  // gather it over several reads.
  const std::string big(LineReader::BUFFER_BYTES * 3 + 5, 'z');
  EXPECT_EQ(items_of(big + "\n", MAX_LINE_BYTES), (V{"line " + big}));
}

// Line by line: the offer is delivered, the blank line passes silently, the unknown tag and the
// overlong line are logged and skipped, and `ended` is delivered. The byte `\xff` is not valid
// UTF-8 and ends reading, so the `stop` behind it is not delivered.
TEST(ViewerLines, ViewerReadsItsInputAndSkipsBadLines) {
  test_support::LogCapture log("warn");
  const std::string over(MAX_LINE_BYTES + 10, ' ');
  const int fd = pipe_with("{\"t\":\"offer\",\"d\":{\"sdp\":\"a\"}}\n \t\n{\"t\":\"nope\"}\n" +
                           over + "\n[\"ended\",null]\n\xff\n{\"t\":\"stop\"}\n");
  std::vector<ToViewer> got;
  EXPECT_EQ(read_to_viewer_lines(fd,
                                 [&](ToViewer m) {
                                   got.push_back(std::move(m));
                                   return true;
                                 }),
            InputEnd::NotUtf8);
  ::close(fd);
  EXPECT_EQ(got, (std::vector<ToViewer>{{to::Offer{"a"}}, {to::Ended{}}}));
  EXPECT_EQ(log.count("ignoring a line from the main client"), 2u);
  EXPECT_TRUE(log.contains(overlong_line_error(MAX_LINE_BYTES + 10)));
}

TEST(ViewerLines, WriteLineWritesWholeLinesAndDropsOverlongOnes) {
  int fds[2];
  // Nothing reads while the lines are written, so a blocking pipe could hang the test once full; a
  // nonblocking one returns an error instead.
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  write_line(FromViewer{from::Closed{"user"}}, fds[1]);
  // The text alone fills `MAX_LINE_BYTES`, so the JSON around it pushes the line past the limit.
  write_line(FromViewer{from::Report{std::string(MAX_LINE_BYTES, 'r')}}, fds[1]);
  ::close(fds[1]);
  LineReader reader(fds[0]);
  const Item first = reader.next();
  ASSERT_TRUE(std::holds_alternative<LineReader::Line>(first));
  EXPECT_EQ(std::get<LineReader::Line>(first).text, R"({"t":"closed","d":{"reason":"user"}})");
  EXPECT_TRUE(std::holds_alternative<LineReader::End>(reader.next()));
  ::close(fds[0]);
}

}  // namespace
}  // namespace zarnu::viewer::ipc

/*
 * Pins the JSON text that ClientMsg produces. Fixed messages are compared with their exact bytes,
 * and a table of seen variant indexes makes sure no message type is left out. Ill-formed UTF-8 and
 * the diagnostic form have tests of their own. The last test generates random messages, writes
 * them one per line to a file, and compares them with what Python's json module makes of the same
 * lines.
 */
#include "net/proto/client_msg.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/proto/server_msg.hpp"

namespace proto = zarnu::net::proto;
namespace client = zarnu::net::proto::client;
using proto::AttachmentId;
using proto::ChannelId;
using proto::ClientMsg;
using proto::MessageId;
using proto::UserId;

namespace {

TEST(ClientMsg, ExactBytes) {
  // Messages without data have no d key at all. A false resume and an empty attachment list are
  // left out, but an unset activity name is written as null. An ICE candidate that is itself JSON
  // goes out as a string with its quotes escaped. The edit case ends in an ordinary literal
  // because a raw string would not turn \xc3\xa9 into bytes.
  const std::vector<std::pair<ClientMsg, std::string>> cases = {
      {{client::VoiceLeave{}}, R"({"t":"voice_leave"})"},
      {{client::EchoHeard{}}, R"({"t":"echo_heard"})"},
      {{client::StreamStop{}}, R"({"t":"stream_stop"})"},
      {{client::VoiceState{true, false}},
       R"({"t":"voice_state","d":{"muted":true,"deafened":false}})"},
      {{client::VoiceJoin{ChannelId{2}, false}}, R"({"t":"voice_join","d":{"channel_id":2}})"},
      {{client::VoiceJoin{ChannelId{2}, true}},
       R"({"t":"voice_join","d":{"channel_id":2,"resume":true}})"},
      {{client::MsgSend{ChannelId{5}, "hi", {}}},
       R"({"t":"msg_send","d":{"channel_id":5,"content":"hi"}})"},
      {{client::MsgSend{ChannelId{5}, "hi", {AttachmentId{"x1"}}}},
       R"({"t":"msg_send","d":{"channel_id":5,"content":"hi","attachments":["x1"]}})"},
      {{client::Activity{std::nullopt}}, R"({"t":"activity","d":{"name":null}})"},
      {{client::Activity{"Game"}}, R"({"t":"activity","d":{"name":"Game"}})"},
      {{client::MsgDelete{MessageId{-3}}}, R"({"t":"msg_delete","d":{"id":-3}})"},
      {{client::MsgEdit{MessageId{9223372036854775807}, "line\nbreak\ttab\x01\"q\"\\ \xc3\xa9/"}},
       R"({"t":"msg_edit","d":{"id":9223372036854775807,"content":"line\nbreak\ttab\u0001\"q\"\\ )"
       "\xc3\xa9/\"}}"},
      {{client::EchoBlame{UserId{4}}}, R"({"t":"echo_blame","d":{"user":4}})"},
      {{client::RtcOffer{UserId{4}, "v=0\r\n"}},
       R"({"t":"rtc_offer","d":{"to":4,"sdp":"v=0\r\n"}})"},
      {{client::RtcAnswer{UserId{4}, "a"}}, R"({"t":"rtc_answer","d":{"to":4,"sdp":"a"}})"},
      {{client::RtcIce{UserId{4}, R"({"candidate":"c"})"}},
       R"({"t":"rtc_ice","d":{"to":4,"candidate":"{\"candidate\":\"c\"}"}})"},
      {{client::StreamStart{"my game"}}, R"({"t":"stream_start","d":{"title":"my game"}})"},
      {{client::StreamWatch{UserId{2}}}, R"({"t":"stream_watch","d":{"streamer":2}})"},
      {{client::StreamLeave{UserId{2}}}, R"({"t":"stream_leave","d":{"streamer":2}})"},
      {{client::StreamOffer{UserId{2}, "s"}}, R"({"t":"stream_offer","d":{"to":2,"sdp":"s"}})"},
      {{client::StreamAnswer{UserId{2}, "s"}}, R"({"t":"stream_answer","d":{"to":2,"sdp":"s"}})"},
      {{client::StreamIce{UserId{2}, UserId{3}, "c"}},
       R"({"t":"stream_ice","d":{"to":2,"streamer":3,"candidate":"c"}})"},
  };
  // One flag per variant alternative: a message type added without a case above fails here and is
  // named by its tag, which shares the variant's index.
  std::vector<bool> seen(std::variant_size_v<ClientMsg::Variant>);
  for (const auto& [msg, text] : cases) {
    EXPECT_EQ(msg.to_json(), text);
    seen[msg.value.index()] = true;
  }
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << ClientMsg::TAGS[i];
}

TEST(ClientMsg, InvalidUtf8IsWrittenAsReplacementCharacters) {
  // FF and FE can never occur in UTF-8, and C3 lacks its second byte, so each turns into its own
  // EF BF BD, three in all. The lone continuation byte 80 in the attachment id gives one more.
  const ClientMsg msg{client::MsgSend{ChannelId{5}, "a\xff\xfe\xc3", {AttachmentId{"\x80"}}}};
  const std::string text = msg.to_json();
  EXPECT_EQ(text,
            "{\"t\":\"msg_send\",\"d\":{\"channel_id\":5,\"content\":"
            "\"a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\","
            "\"attachments\":[\"\xef\xbf\xbd\"]}}");
  EXPECT_TRUE(zarnu::json::from_text<zarnu::json::BufferedContent>(text));
}

TEST(ClientMsg, Diagnostic) {
  EXPECT_EQ(ClientMsg{client::VoiceLeave{}}.diagnostic(), "VoiceLeave");
  // The parentheses stop the macro from splitting at the commas inside the braces.
  EXPECT_EQ(
      (ClientMsg{client::MsgSend{ChannelId{5}, "hi", {AttachmentId{"a"}}}}.diagnostic()),
      R"(MsgSend { channel_id: ChannelId(5), content: "hi", attachments: [AttachmentId("a")] })");
  EXPECT_EQ(fmt::format("{}", ClientMsg{client::Activity{std::nullopt}}),
            "Activity { name: None }");
}

// Generated messages, ill-formed UTF-8 in their texts included, are UTF-8 that equals
// Python's json.dumps(json.loads(text), ensure_ascii=False, separators=(",", ":")) byte
// for byte.
TEST(ClientMsg, MatchesPythonDumps) {
  if (std::system("/usr/bin/python3 -c 'import json' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no python3";
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 rng(11);
  auto text = [&] {
    static const std::vector<std::string> pieces = {
        "a",  " ",  "\"",   "\\",   "/",    "\n",       "\r",           "\t",
        "\b", "\f", "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xe2\x80\xa8", "\xf0\x9f\x98\x80",
        "<",  "&"};
    // A byte that is never valid, a three-byte sequence cut short and an encoded surrogate. No
    // piece starts with a continuation byte, so whatever is appended next cannot complete the cut
    // sequence. About one piece in eight comes from here.
    static const std::vector<std::string> ill_formed = {"\xff", "\xe2\x82", "\xed\xa0\x80"};
    std::string s;
    for (int i = static_cast<int>(rng() % 10); i > 0; --i)
      s += rng() % 8 ? pieces[rng() % pieces.size()] : ill_formed[rng() % ill_formed.size()];
    return s;
  };
  // The cast uses all 64 bits, so negative ids turn up as well.
  auto id = [&] { return static_cast<std::int64_t>(rng()); };
  std::vector<ClientMsg> msgs;
  for (int i = 0; i < 300; ++i) {
    switch (rng() % 8) {
      case 0: {
        std::vector<AttachmentId> att;
        for (int k = static_cast<int>(rng() % 3); k > 0; --k) att.push_back({text()});
        // Braced initialisers are evaluated from left to right, which keeps the order of the
        // random draws fixed.
        msgs.push_back({client::MsgSend{ChannelId{id()}, text(), att}});
        break;
      }
      case 1:
        msgs.push_back({client::MsgEdit{MessageId{id()}, text()}});
        break;
      case 2:
        msgs.push_back({client::VoiceJoin{ChannelId{id()}, rng() % 2 == 0}});
        break;
      case 3:
        msgs.push_back({client::Activity{rng() % 2 ? std::optional(text()) : std::nullopt}});
        break;
      case 4:
        msgs.push_back({client::StreamIce{UserId{id()}, UserId{id()}, text()}});
        break;
      case 5:
        msgs.push_back({client::VoiceState{rng() % 2 == 0, rng() % 2 == 0}});
        break;
      case 6:
        msgs.push_back({client::RtcOffer{UserId{id()}, text()}});
        break;
      default:
        msgs.push_back({client::StreamStop{}});
        break;
    }
  }
  // mkdtemp writes the final name over the X characters, so this has to be a writable array.
  char dir[] = "/tmp/zarnu-client-msg-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string in = std::string(dir) + "/in", out = std::string(dir) + "/out";
  std::string ours;
  {
    std::ofstream f(in, std::ios::binary);
    // Newlines inside texts are escaped, so a message takes exactly one line. The stream closes
    // with this block, before Python opens the file.
    for (const auto& m : msgs) {
      f << m.to_json() << "\n";
      ours += m.to_json() + "\n";
    }
  }
  const std::string cmd =
      "/usr/bin/python3 -c 'import json,sys\n"
      "for line in open(sys.argv[1], encoding=\"utf-8\"):\n"
      "    sys.stdout.write(json.dumps(json.loads(line), ensure_ascii=False, "
      "separators=(\",\", \":\")) + \"\\n\")' " +
      in + " > " + out;
  // Python exits with an error if a line is not valid UTF-8 or not valid JSON, so this already
  // checks both.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream f(out, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string theirs((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(ours, theirs);
  // EXPECT_EQ does not return, so the directory is removed even when the texts differ.
  std::system(("rm -rf " + std::string(dir)).c_str());
}

}  // namespace

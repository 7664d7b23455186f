#include "logring/logring.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>

namespace zarnu::logring {

struct LogRingTestAccess {
  static std::mutex& mutex(LogRing& ring) { return ring.mutex_; }
};

namespace {
namespace logring_test {

using std::nullopt;
using std::optional;
using std::string;

string repeat(std::string_view piece, std::size_t n) {
  string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// "ab ab ab…" of exactly n characters.
string words(std::size_t n) {
  return repeat("ab ", n / 3 + 1).substr(0, n);
}

struct SanitizeCase {
  string input;
  optional<string> expected;  // nullopt: hidden
  std::size_t limit = FILE_LINE_LIMIT;
};

TEST(Sanitize, Rules) {
  const string hex64(64, 'a');
  const SanitizeCase cases[] = {
      // Blank lines are hidden.
      {"", nullopt},
      {"   ", nullopt},
      {"\r\n", nullopt},
      {"\t\u3000\u00a0", nullopt},
      // Sensitive words, in any letter case, anywhere.
      {"Session Token refreshed", nullopt},
      {"wrong PASSWORD entered", nullopt},
      {"header Authorization: Bearer abc", nullopt},
      {"GET https://example.com/?token=abc done", nullopt},
      {"turn Credential rotated", nullopt},
      {"saved credentials", nullopt},
      {"bad to\u212Aen", nullopt},  // KELVIN SIGN lower-cases to 'k'
      // ... also when split by characters that do not show, or by their escapes.
      {"pass\rword=hunter2", nullopt},
      {"pass\nword=hunter2", nullopt},
      {"pass\xffword=hunter2", nullopt},
      {"pass\u00adword=hunter2", nullopt},
      {"to\u200bken x", nullopt},
      {"pass\x1b[0mword", nullopt},
      {"pass\\nword=hunter2", nullopt},
      {"pass\\u0008word=hunter2", nullopt},
      {"note=\"to\\u{85}ken\"", nullopt},
      {"C:\\new\\x", "C:\\new\\x"},
      // Values of secret names.
      {"a=ice-pwd:asd88fgpdd777uzjYhagZg", "a=ice-pwd:<secret>"},
      {"a=ice-ufrag:8hhY a=ice-options:trickle", "a=ice-ufrag:<secret> a=ice-options:trickle"},
      {"sdp=v=0\\r\\na=ice-ufrag:8hhY\\r\\na=ice-pwd:asd88fgpdd777uzjYhagZg\\r\\n",
       "sdp=v=0\\r\\na=ice-ufrag:<secret>\\r\\na=ice-pwd:<secret>\\r\\n"},
      {"ws header Bearer abc", "ws header Bearer <secret>"},
      {"sent bearer eyJhbGciOi.eyJzdWIi.SflKxw, ok", "sent bearer <secret>, ok"},
      {"login passwd=hunter2 ok", "login passwd=<secret> ok"},
      {"new_passwd: 'two words' ok", "new_passwd: '<secret>' ok"},
      {"PWD = hunter2", "PWD = <secret>"},
      {"client_secret=abc&next=1", "client_secret=<secret>&next=1"},
      {"{\"api_key\": \"abc def\"}", "{\"api_key\": \"<secret>\"}"},
      {"q=\"Api-Key=\\\"x1 y\\\"\" n=1", "q=\"Api-Key=\\\"<secret>\\\"\" n=1"},
      {"access_key=AKIA1", "access_key=<secret>"},
      {"api\u00ad_key=abc", "api\u00ad_key=<secret>"},
      {"\u200bapi_key=abc", "\u200bapi_key=<secret>"},
      {"turn username=1700000000:alice key=s3cr3t", "turn username=1700000000:alice key=<secret>"},
      {"turn_username: u key: s3cr3t", "turn_username: u key: <secret>"},
      {"shortcut key=ctrl+m user=ann", "shortcut key=ctrl+m user=ann"},
      {"user=ann hotkey=ctrl+m api_key_id=7", "user=ann hotkey=ctrl+m api_key_id=7"},
      {"Set-Cookie: sid=abc; Path=/; HttpOnly", "Set-Cookie: <secret>"},
      {"headers=Cookie: a=1; b=2\\r\\nAccept: */*", "headers=Cookie: <secret>\\r\\nAccept: */*"},
      {"cookies: 3 kept", "cookies: 3 kept"},
      {"a=ice-pwd: ", "a=ice-pwd:"},
      // Control characters.
      {"\x1b[31mred\x1b[0m", "red"},
      {"warn \x1b[12;", "warn"},
      {"line one\nline two\r", "line one line two"},
      {"a\tb\x01"
       "c",
       "a\tb\x01"
       "c"},
      {"  \t padded \u2003", "padded"},
      {"bad \xff byte", "bad \uFFFD byte"},
      // Links.
      {"see https://example.com/a?b=c now", "see <link> now"},
      {"http://a and https://b", "<link> and <link>"},
      {"xhttps://a.b/c", "x<link>"},
      {"go https://a\u00a0next", "go <link>\u00a0next"},
      {"HTTPS://EXAMPLE.COM x", "HTTPS://EXAMPLE.COM x"},
      // Windows user folders.
      {"C:\\Users\\u1\\AppData\\Local", "C:\\Users\\\u2026\\AppData\\Local"},
      {"c:/users/u1/x", "c:/users/\u2026/x"},
      {"C:\\Users\\u1", "C:\\Users\\\u2026"},
      {"C:\\Users\\u1 wrote D:\\logs", "C:\\Users\\\u2026\\logs"},
      {"C:\\Users\\\\x", "C:\\Users\\\u2026\\x"},
      {"C:\\USERS\\a\\x and d:/Users/b/y", "C:\\USERS\\\u2026\\x and d:/Users/\u2026/y"},
      {"\\Users\\u1\\x", "\\Users\\u1\\x"},
      // Linux user folders.
      {"/home/u1", "/home/\u2026"},
      {"open /home/u1/.config/zarnu failed", "open /home/\u2026/.config/zarnu failed"},
      {"/home/u1 wrote /var/log", "/home/\u2026/var/log"},
      {"/Home/u1/x", "/Home/u1/x"},
      {"/home//home/u2/x", "/home/\u2026/home/\u2026/x"},
      // Invite codes.
      {"code AB12-CD34-EF56.", "code <invite>."},
      {"ab12-cd34-ef56", "ab12-cd34-ef56"},
      {"XAB12-CD34-EF56", "XAB12-CD34-EF56"},
      {"xAB12-CD34-EF56", "xAB12-CD34-EF56"},
      {"\u00e9AB12-CD34-EF56", "\u00e9AB12-CD34-EF56"},
      {"AB12-CD34-EF56_", "AB12-CD34-EF56_"},
      // IPv4.
      {"peer 10.0.0.1:5000", "peer <ip>:5000"},
      {"01.002.3.4", "<ip>"},
      {"1.2.3.256", "1.2.3.256"},
      {"1.2.3", "1.2.3"},
      {"ver1.2.3.4", "ver1.2.3.4"},
      {"1.2.3.4.", "1.2.3.4."},
      {"_1.2.3.4", "_1.2.3.4"},
      {"1.2.3.4/24", "<ip>/24"},
      // IPv6.
      {"[fe80::1]:5000", "[<ip>]:5000"},
      {"fe80::1%12", "<ip>"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"1:2:3:4:5:6:7:8", "<ip>"},
      {"1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8:9"},
      {"1:2:3:4:5:6", "1:2:3:4:5:6"},
      {"12345::1", "12345::1"},
      {"::", "::"},
      {"12:30:45", "12:30:45"},
      {"zarnu_client::app", "zarnu_client::app"},
      {"::ffff:1.2.3.4", "::ffff:<ip>"},
      // Long runs of ASCII letters and digits.
      {"abcdefghijklmnopqrstuvw", "abcdefghijklmnopqrstuvw"},
      {"abcdefghijklmnopqrstuvwx", "\u2026"},
      {"abc_" + string(30, 'q'), "abc_\u2026"},
      {"sha " + hex64 + " ok", "sha \u2026 ok"},
      {"123e4567-e89b-12d3-a456-426614174000", "123e4567-e89b-12d3-a456-426614174000"},
      {string(12, 'a') + "\u00e9" + string(12, 'a'), string(12, 'a') + "\u00e9" + string(12, 'a')},
      // Cut by characters, not bytes.
      {words(301), words(300), RING_LINE_LIMIT},
      {repeat("\u00e9", 300), repeat("\u00e9", 300), RING_LINE_LIMIT},
      {repeat("\u00e9", 301), repeat("\u00e9", 300), RING_LINE_LIMIT},
      {"abc", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(sanitize(c.input, c.limit), c.expected);
  }
}

TEST(Sanitize, FolderOfHomeCountsAsAUsersFolder) {
  const std::pair<const char*, std::vector<string>> homes[] = {
      {nullptr, {"/home/"}},
      {"/home/alice", {"/home/"}},
      {"/var/home/alice/", {"/home/", "/var/home/"}},
      {"/srv/people/alice", {"/home/", "/srv/people/"}},
      {"/root", {"/home/"}},
      {"/", {"/home/"}},
      {"relative/alice", {"/home/"}},
  };
  for (const auto& [home, expected] : homes) EXPECT_EQ(user_folder_prefixes(home), expected);

  const auto prefixes = user_folder_prefixes("/var/home/alice");
  EXPECT_EQ(sanitize("read /var/home/alice/.config/x", 300, prefixes),
            "read /var/home/\u2026/.config/x");
  EXPECT_EQ(sanitize("read /var/log/x", 300, prefixes), "read /var/log/x");
  // Of two prefixes matching at one place the longer is used.
  const std::vector<string> nested{"/home/", "/home/staff/"};
  EXPECT_EQ(sanitize("/home/staff/alice/f", 300, nested), "/home/staff/\u2026/f");
}

TEST(SplitLines, AtLineFeedsWithoutTrailingEmptyLine) {
  const std::pair<const char*, std::vector<std::string_view>> cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\rb\r", {"a\rb\r"}},
      {"\r\n", {""}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(split_lines(text), expected) << text;
}

TEST(LogTargetAllowed, PeerConnectionPackagesOnlyAtError) {
  struct Case {
    const char* target;
    log::Level level;
    bool expected;
  };
  const Case cases[] = {
      {"", log::Level::Trace, true},
      {"pe", log::Level::Debug, true},
      {"zarnu_client", log::Level::Trace, true},
      {"peerlink", log::Level::Warn, false},
      {"peerlink", log::Level::Error, true},
      {"peerlink::peer_connection::driver", log::Level::Warn, false},
      {"peerlink::peer_connection::driver", log::Level::Error, true},
      {"peerlink_ice::agent", log::Level::Info, false},
      {"peerlink_turn::client", log::Level::Error, true},
      {"peerlink_proto::dtls", log::Level::Debug, false},
      {"peerlinks", log::Level::Warn, true},
      {"peerlink-x", log::Level::Warn, true},
      {"zarnu_client::peerlink", log::Level::Warn, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(log_target_allowed({c.level, c.target}), c.expected) << c.target;
}

TEST(RingWriter, KeepsTheLastLinesSanitisedAndInOrder) {
  auto ring = LogRing::create();
  RingWriter writer(ring);
  for (int i = 1; i <= 201; ++i) writer.write(fmt::format("line {}\n", i));
  auto lines = ring->lines();
  ASSERT_EQ(lines.size(), RING_CAPACITY);
  EXPECT_EQ(lines.front(), "line 2");
  EXPECT_EQ(lines.back(), "line 201");

  // Blank and hidden lines leave the ring as it was.
  for (const char* event : {"", "  \n", "\r\n", "the token is x\n"}) writer.write(event);
  EXPECT_EQ(ring->lines(), lines);

  // One event of several lines adds each kept line, in order, each sanitised and cut.
  writer.write("first 10.0.0.1\r\npassword hunter2\n\nthird\xff\n" + string(400, 'b') + " x");
  lines = ring->lines();
  ASSERT_EQ(lines.size(), RING_CAPACITY);
  EXPECT_EQ(lines[lines.size() - 3], "first <ip>");
  EXPECT_EQ(lines[lines.size() - 2], "third\uFFFD");
  EXPECT_EQ(lines.back(), "\u2026 x");
  EXPECT_EQ(lines[lines.size() - 4], "line 201");

  writer.write(words(400));
  EXPECT_EQ(ring->lines().back(), words(RING_LINE_LIMIT));
}

// Standard output carries the lines as the log file does: masked, hidden, without colour.
TEST(StdoutWriter, WritesTheSanitisedLines) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ::dup2(ends[1], STDOUT_FILENO);
  {
    StdoutWriter writer;
    EXPECT_FALSE(writer.coloured());
    writer.write("peer 10.0.0.7 answered\nthe password is hunter2\n");
    writer.write("\n");
  }
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(ends[1]);
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(ends[0]);
  EXPECT_EQ(out, "peer <ip> answered\n");
}

TEST(LogRing, TryLinesNeverWaits) {
  auto ring = LogRing::create(3);
  RingWriter(ring).write("a\nb\n");
  EXPECT_EQ(ring->try_lines(), (std::vector<string>{"a", "b"}));
  std::lock_guard busy(LogRingTestAccess::mutex(*ring));
  std::vector<string> copied{"not run"};
  std::thread([&] { copied = ring->try_lines(); }).join();
  EXPECT_TRUE(copied.empty());
}

// The registration is process-wide and set once, so one test covers it all.
TEST(RegisteredRing, SetOnceAndReadThroughRingLines) {
  EXPECT_TRUE(ring_lines().empty());
  EXPECT_TRUE(try_ring_lines().empty());
  auto ring = LogRing::create();
  RingWriter(ring).write("kept\n");
  EXPECT_FALSE(register_ring(nullptr));
  EXPECT_TRUE(register_ring(ring));
  EXPECT_FALSE(register_ring(LogRing::create()));
  EXPECT_EQ(ring_lines(), (std::vector<string>{"kept"}));
  EXPECT_EQ(try_ring_lines(), (std::vector<string>{"kept"}));
  std::lock_guard busy(LogRingTestAccess::mutex(*ring));
  std::vector<string> copied{"not run"};
  std::thread([&] { copied = try_ring_lines(); }).join();
  EXPECT_TRUE(copied.empty());
}

}  // namespace logring_test
}  // namespace
}  // namespace zarnu::logring

// The reader of the viewer's standard input: trimming, skipping, refusals, the line limit
// and the end marker.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "support/log_capture.hpp"
#include "viewer/app/input.hpp"

namespace zarnu::viewer::app {
namespace {

// "stop" and "ended" read; anything else does not.
std::expected<host::ToViewer, std::string> parse(std::string_view line) {
  if (line == "stop") return host::ToViewer{host::to_viewer::Stop{}};
  if (line == "ended") return host::ToViewer{host::to_viewer::Ended{}};
  return std::unexpected(std::string("unknown line"));
}

// The tags the inbox received, "end" for the end marker.
std::vector<std::string> read_all(const std::string& input, std::size_t max = MAX_LINE_BYTES) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      const auto n = ::write(fds[1], rest.data(), std::min<std::size_t>(rest.size(), 4096));
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fds[1]);
  });
  Channel<InboxItem> inbox(INBOX_SIZE, threads::Full::Drop);
  LineReader reader(fds[0], max);
  read_input(reader, parse, inbox);
  writer.join();
  ::close(fds[0]);
  std::vector<std::string> tags;
  while (auto item = inbox.receive())
    tags.push_back(item->message ? std::string(item->message->tag()) : "end");
  return tags;
}

TEST(ViewerInput, TrimsSkipsBlankLinesAndWarnsOncePerBadLine) {
  test_support::LogCapture logs("warn");
  const auto tags = read_all("  ended \t\n\n   \r\nbogus\nstop");
  EXPECT_EQ(tags, (std::vector<std::string>{"ended", "stop", "end"}));
  EXPECT_EQ(logs.count("ignoring a line from the main client"), 1u);
  EXPECT_TRUE(logs.contains("unknown line"));
}

TEST(ViewerInput, ALineOverTheLimitIsSkippedToItsNewline) {
  test_support::LogCapture logs("warn");
  const std::string tail_of_long(70'000, 'x');
  const auto tags =
      read_all("ended\n" + std::string(100, 'y') + "stop" + tail_of_long + "\nstop\n", 64);
  EXPECT_EQ(tags, (std::vector<std::string>{"ended", "stop", "end"}));
  EXPECT_EQ(logs.count("longer than"), 1u);
  // Exactly at the limit is still a line.
  EXPECT_EQ(read_all(std::string(60, ' ') + "stop\n", 64),
            (std::vector<std::string>{"stop", "end"}));
}

TEST(ViewerInput, EndsWhenTheInboxHasNoReceiver) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_GT(::write(fds[1], "stop\nstop\n", 10), 0);  // the input stays open
  Channel<InboxItem> inbox(INBOX_SIZE, threads::Full::Drop);
  inbox.discard();
  LineReader reader(fds[0]);
  read_input(reader, parse, inbox);  // returns at the first refused message
  ::close(fds[1]);
  ::close(fds[0]);
}

// The process is ending while the main client's input stays open: the wake ends the reader
// after what it has read, with the end marker, so the entry can join it.
TEST(ViewerInput, TheWakeEndsTheInputThatStaysOpen) {
  int input[2], wake[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe(wake), 0);
  ASSERT_EQ(::write(input[1], "stop\n", 5), 5);
  Channel<InboxItem> inbox(INBOX_SIZE, threads::Full::Drop);
  std::thread reading([&] {
    LineReader reader(input[0], MAX_LINE_BYTES, wake[0]);
    read_input(reader, parse, inbox);
  });
  auto first = inbox.receive();
  ASSERT_TRUE(first && first->message);
  EXPECT_EQ(first->message->tag(), "stop");
  ASSERT_EQ(::write(wake[1], "x", 1), 1);
  reading.join();
  auto last = inbox.receive();
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->message);
  EXPECT_FALSE(inbox.receive());
  for (int fd : {input[0], input[1], wake[0], wake[1]}) ::close(fd);
}

}  // namespace
}  // namespace zarnu::viewer::app

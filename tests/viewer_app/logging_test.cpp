// The viewer's log lines on standard error and its filter.
#include <gtest/gtest.h>
#include <unistd.h>

#include "viewer/app/logging.hpp"

namespace zarnu::viewer::app {
namespace {

TEST(ViewerLogging, LinesBeginWithTheLevelWord) {
  // Only the time and one space go. The level is padded to five characters, so INFO keeps a
  // leading space where ERROR has none.
  EXPECT_EQ(without_time("2026-12-17T12:00:00.123456Z  INFO zarnu_client::viewer::app: hi\n"),
            " INFO zarnu_client::viewer::app: hi\n");
  // This time has a space inside it, so cutting at the first space would leave "time> ERROR".
  EXPECT_EQ(without_time("<unknown time> ERROR t: a b\n"), "ERROR t: a b\n");

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<std::unique_ptr<log::Output>> outputs;
  outputs.push_back(make_stderr_output(fds[1]));
  log::install(log::Filter::parse("info").value(), std::move(outputs));
  log::warn("zarnu_client::viewer::app", "two\nlines", {{"n", 3}});
  // Takes the pipe's output out of the log before its descriptor is closed, so that later log
  // lines do not go to a closed pipe.
  log::install(log::Filter::parse("off").value(), {});
  ::close(fds[1]);
  char buffer[256];
  // The write end is closed by now, so if no line was written, the read returns 0 and the
  // assertion below fails instead of the test blocking.
  const auto n = ::read(fds[0], buffer, sizeof buffer);
  ::close(fds[0]);
  ASSERT_GT(n, 0);
  // The line break inside the message is kept as it is, and the field follows the message as n=3.
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)),
            " WARN zarnu_client::viewer::app: two\nlines n=3\n");
}

TEST(ViewerLogging, AFilterThatDoesNotReadGivesTheDefault) {
  const auto is_default = [](const log::Filter& filter) {
    // Compares the parsed directives, so filters count as equal by what they enable.
    return filter.directives() == log::Filter::parse(DEFAULT_FILTER).value().directives();
  };
  EXPECT_TRUE(is_default(viewer_filter(nullptr)));
  EXPECT_TRUE(is_default(viewer_filter("")));
  // One unreadable directive discards the whole text, the readable "info" before it included.
  EXPECT_TRUE(is_default(viewer_filter("info,=nonsense=")));
  EXPECT_TRUE(is_default(viewer_filter("\xff\xfe")));
  const auto trace = viewer_filter("trace");
  EXPECT_TRUE(trace.enabled(log::Level::Trace, "zarnu_client::viewer::app"));
  // This text reads well; it equals the default because it spells out the same directives.
  EXPECT_TRUE(is_default(viewer_filter("info,zarnu_client=debug")));
  const auto fallback = viewer_filter("bogus level");
  EXPECT_TRUE(fallback.enabled(log::Level::Debug, "zarnu_client::viewer::decode"));
  // Debug is on for the viewer's own targets only; others stay at info.
  EXPECT_FALSE(fallback.enabled(log::Level::Debug, "peerlink::ice"));
}

}  // namespace
}  // namespace zarnu::viewer::app

/*
 * Checks how logged events reach the installed outputs: what the filters let through, that a
 * throwing output does not cost the others their lines, and that lines from many threads stay
 * whole. Each dispatch test calls install with its own filter and outputs, and free functions such
 * as info then use that shared set. Two tests capture lines in memory, while the third points
 * standard output at a file and reads it back. The colour setting is tested apart, through the
 * environment.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "log/log.hpp"

namespace zarnu::log {
namespace {

// Shared by the test and its output: the output itself is handed over to install, and this keeps
// its lines readable for the test.
struct Capture {
  std::mutex mutex;
  std::vector<std::string> writes;
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return writes;
  }
};

class CaptureOutput final : public Output {
 public:
  CaptureOutput(std::shared_ptr<Capture> capture, bool coloured = false,
                std::optional<Level> only = std::nullopt)
      : capture_(std::move(capture)), coloured_(coloured), only_(only) {}
  // With a level set, only that exact level passes: an output for Error takes no Warn lines and no
  // Info lines.
  bool accepts(const Metadata& meta) const override { return !only_ || meta.level == *only_; }
  bool coloured() const override { return coloured_; }
  void write(std::string_view line) override {
    std::lock_guard lock(capture_->mutex);
    capture_->writes.emplace_back(line);
  }

 private:
  std::shared_ptr<Capture> capture_;
  bool coloured_;
  std::optional<Level> only_;
};

class ThrowingOutput final : public Output {
 public:
  void write(std::string_view) override { throw std::runtime_error("disk on fire"); }
};

template <class... Outputs>
void install_outputs(const char* directives, std::unique_ptr<Outputs>... outputs) {
  std::vector<std::unique_ptr<Output>> list;
  (list.push_back(std::move(outputs)), ...);
  install(Filter::parse(directives).value(), std::move(list));
}

TEST(Dispatch, FilterAndPerOutputFilterDecideWhatEachOutputGets) {
  auto all = std::make_shared<Capture>();
  auto errors = std::make_shared<Capture>();
  // The throwing output stands first, so the lines expected from the other two show that its
  // exception must stop neither them nor the caller.
  install_outputs("info,zarnu_client::noisy=warn", std::make_unique<ThrowingOutput>(),
                  std::make_unique<CaptureOutput>(all),
                  std::make_unique<CaptureOutput>(errors, false, Level::Error));

  EXPECT_TRUE(enabled(Level::Info, "zarnu_client"));
  EXPECT_FALSE(enabled(Level::Info, "zarnu_client::noisy"));
  info("zarnu_client", "kept", {{"n", 1}});
  debug("zarnu_client", "too verbose");
  info("zarnu_client::noisy", "filtered");
  error("zarnu_client::noisy", "failed");
  // Called directly, an event still passes the filter.
  event(Level::Debug, "zarnu_client", "direct", {});

  const auto lines = all->all();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" INFO zarnu_client: kept n=1\n")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("ERROR zarnu_client::noisy: failed\n")) << lines[1];
  ASSERT_EQ(errors->all().size(), 1u);
  // Equality covers the time stamp too, so both outputs must get the same time for one event.
  EXPECT_EQ(errors->all()[0], lines[1]);
}

TEST(Dispatch, ColouredAndPlainOutputsGetTheSameEvent) {
  auto plain = std::make_shared<Capture>();
  auto coloured = std::make_shared<Capture>();
  install_outputs("info", std::make_unique<CaptureOutput>(coloured, true),
                  std::make_unique<CaptureOutput>(plain));
  warn("zarnu_client", "slow");
  ASSERT_EQ(plain->all().size(), 1u);
  ASSERT_EQ(coloured->all().size(), 1u);
  EXPECT_EQ(plain->all()[0].find('\x1b'), std::string::npos);
  EXPECT_NE(coloured->all()[0].find('\x1b'), std::string::npos);
}

// Standard output from 8 threads: every line whole, none lost.
TEST(Dispatch, StdoutLinesFromManyThreadsStayWhole) {
  char folder[] = "/tmp/zarnu-log-stdout-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const auto path = std::filesystem::path(folder) / "stdout.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Empties the stdio buffer while descriptor 1 is still the old output; otherwise earlier test
  // messages could land in the file.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);

  {
    std::vector<std::unique_ptr<Output>> outputs;
    outputs.push_back(make_stdout_output(false));
    install(Filter::parse("info").value(), std::move(outputs));
  }
  constexpr int THREADS = 8, EVENTS = 500;
  const std::string payload(300, 'p');
  {
    // The jthreads join at the end of this block, so every logging call has returned before the
    // outputs are replaced and descriptor 1 is restored.
    std::vector<std::jthread> threads;
    for (int t = 0; t < THREADS; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < EVENTS; ++i)
          info("zarnu_client::stress", "event", {{"worker", t}, {"seq", i}, {"payload", payload}});
      });
  }
  install(Filter::parse("off").value(), {});
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fd);

  std::ifstream in(path);
  std::string text;
  std::vector<int> next(THREADS, 0);
  int count = 0;
  for (std::string l; std::getline(in, l); ++count) {
    int worker = -1, seq = -1;
    // %*27c skips the time stamp, which has 27 characters in the form
    // "2024-03-05T07:08:09.012345Z". A blank in the pattern matches any amount of white space, so
    // the exact comparison below is still needed.
    ASSERT_EQ(std::sscanf(l.c_str(), "%*27c  INFO zarnu_client::stress: event worker=%d seq=%d",
                          &worker, &seq),
              2)
        << l;
    ASSERT_TRUE(worker >= 0 && worker < THREADS) << l;
    EXPECT_EQ(l.substr(27), fmt::format("  INFO zarnu_client::stress: event worker={} seq={} "
                                        "payload={}",
                                        worker, seq, payload));
    // Lines of different workers may mix, but the seq of one worker must run 0, 1, 2 and so on
    // without a gap or repeat. The total of 8 * 500 = 4000 then shows that no tail is lost.
    EXPECT_EQ(seq, next[worker]++);
  }
  EXPECT_EQ(count, THREADS * EVENTS);
  std::filesystem::remove_all(folder);
}

TEST(StdoutColour, OffOnlyWhenNoColorHoldsAValue) {
  ::unsetenv("NO_COLOR");
  EXPECT_TRUE(stdout_colour_from_env());
  ::setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(stdout_colour_from_env());
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(stdout_colour_from_env());
  ::unsetenv("NO_COLOR");
}

}  // namespace
}  // namespace zarnu::log

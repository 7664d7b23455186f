/*
 * Checks the size-limited log file, first alone and then behind the log framework. An event is
 * split into lines, sanitised, counted and appended to zarnu.log; when the count would pass the
 * limit, the older files move up one number and a new file is started. After a failed write or
 * open, lines are dropped until a retry interval has passed on a clock the tests move by hand. The
 * pipeline tests install a ring and a file as outputs of the process-wide log and compare what the
 * two receive, also under many threads.
 */
#include "logring/rolling_file.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "logring/logring.hpp"

namespace zarnu::logring {
namespace {
namespace rolling_file_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

// A missing file reads as empty text, just like an empty file, so tests that care about absence
// ask fs::exists.
std::string read_log(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// "ab ab ab…" of exactly n bytes; the sanitiser leaves it as it is.
std::string words(std::size_t n) {
  // n must be at least 1, since back() is called on the result.
  std::string out;
  while (out.size() < n) out += "ab ";
  out.resize(n);
  if (out.back() == ' ') out.back() = 'c';
  return out;
}

class RollingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/zarnu-rolling-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    root_ = name;
    logs_ = root_ / "data" / "logs";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Gives null after a recorded failure, so callers assert on the result before they use it. The
  // clock refers to this fixture, so the file must not be written to once the fixture is gone.
  std::shared_ptr<RollingFile> open(std::uint64_t max_bytes, std::size_t max_files = 3) {
    auto file = RollingFile::create(logs_, "zarnu", max_bytes, max_files, [this] { return now_; });
    EXPECT_TRUE(file.has_value()) << (file ? "" : file.error().message);
    return file ? *file : nullptr;
  }
  fs::path at(const char* name) const { return logs_ / name; }

  fs::path root_;
  fs::path logs_;
  std::chrono::steady_clock::time_point now_{};
};

TEST_F(RollingFileTest, CreatesTheFolderAndWritesSanitisedLines) {
  auto file = open(LOG_FILE_MAX_BYTES);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->current_path(), at("zarnu.log"));
  EXPECT_TRUE(fs::is_regular_file(at("zarnu.log")));
  // One event can give several lines. The password line and the blank one vanish without a gap,
  // and the spaces before "second" are trimmed.
  file->write_event("first 10.0.0.1\r\nthe password is x\n\n  second\n");
  file->write_event(words(2500));
  // words(2500) cut to the limit equals words(limit) only while the limit is not a multiple of
  // three; otherwise the shorter text would end in "c" instead of a space.
  EXPECT_EQ(read_log(at("zarnu.log")),
            "first <ip>\nsecond\n" + words(logring::FILE_LINE_LIMIT) + "\n");
}

TEST_F(RollingFileTest, CreateFailsWhenTheFolderOrFileCannotBeMade) {
  fs::create_directories(root_);
  // A file in the place of a parent folder stops the folder from being made; further down, a
  // folder named zarnu.log stops the file from being opened.
  std::ofstream(root_ / "plain").put('x');
  EXPECT_FALSE(RollingFile::create(root_ / "plain" / "logs", "zarnu", 100, 3).has_value());
  fs::create_directories(logs_ / "zarnu.log");
  EXPECT_FALSE(RollingFile::create(logs_, "zarnu", 100, 3).has_value());
}

TEST_F(RollingFileTest, RestartAppendsAndCountsTheExistingLength) {
  fs::create_directories(logs_);
  fs::path current = at("zarnu.log");
  std::ofstream(current) << "old\n";
  // Fills the file up cheaply to 880 bytes below the limit, so the length found at opening has to
  // be counted for the rotation below to happen.
  fs::resize_file(current, 5'242'000);
  auto file = open(LOG_FILE_MAX_BYTES);
  ASSERT_TRUE(file);
  // 878 bytes + 2 reach the limit exactly: no rotation yet.
  file->write_event(words(878));
  EXPECT_FALSE(fs::exists(at("zarnu.1.log")));
  // The file grows by 879 bytes and not 880: a line end is counted as two bytes but written as
  // one.
  EXPECT_EQ(fs::file_size(current), 5'242'000u + 879u);
  // One more byte passes it: rotate first, then write.
  file->write_event("x");
  EXPECT_EQ(fs::file_size(at("zarnu.1.log")), 5'242'000u + 879u);
  EXPECT_EQ(read_log(current), "x\n");
}

TEST_F(RollingFileTest, CountsTwoBytesPerLineEndAndSkipsHiddenLines) {
  auto file = open(10'000);
  ASSERT_TRUE(file);
  for (int i = 0; i < 100; ++i) {
    // 98 + 2 = 100 counted bytes per turn, but 99 in the file. If the hidden line were counted
    // too, the file would rotate before the loop ends.
    file->write_event(words(98));
    file->write_event("authorization: basic x");
  }
  EXPECT_EQ(fs::file_size(at("zarnu.log")), 9'900u);
  EXPECT_FALSE(fs::exists(at("zarnu.1.log")));
  // The count is 10,000 now, so even a short line rotates.
  file->write_event("y");
  EXPECT_EQ(fs::file_size(at("zarnu.1.log")), 9'900u);
  EXPECT_EQ(read_log(at("zarnu.log")), "y\n");
}

TEST_F(RollingFileTest, OversizedLineIntoAnEmptyFileIsWrittenThenTheNextRotates) {
  auto file = open(100);
  ASSERT_TRUE(file);
  // 502 counted bytes are far over the limit of 100, but rotating an empty file would gain
  // nothing, so the line is written whole.
  file->write_event(words(500));
  EXPECT_FALSE(fs::exists(at("zarnu.1.log")));
  EXPECT_EQ(read_log(at("zarnu.log")), words(500) + "\n");
  file->write_event("next");
  EXPECT_EQ(read_log(at("zarnu.1.log")), words(500) + "\n");
  EXPECT_EQ(read_log(at("zarnu.log")), "next\n");
}

TEST_F(RollingFileTest, RotationKeepsMaxFiles) {
  struct Case {
    std::size_t max_files;
    std::vector<std::pair<const char*, const char*>> files;  // name, content
  };
  // max_files includes the current file, and 0 behaves like 1: the current file is always kept.
  const Case cases[] = {
      {0, {{"zarnu.log", "L5\n"}}},
      {1, {{"zarnu.log", "L5\n"}}},
      {2, {{"zarnu.log", "L5\n"}, {"zarnu.1.log", "L4\n"}}},
      {3, {{"zarnu.log", "L5\n"}, {"zarnu.1.log", "L4\n"}, {"zarnu.2.log", "L3\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_files);
    fs::remove_all(logs_);
    fs::create_directories(logs_);
    // A stale older file beyond what is kept is removed by the first rotation.
    std::ofstream(at("zarnu.1.log")) << "stale\n";
    // With a limit of 1 byte each line after the first rotates: "L1" counts 4. Five lines give
    // four rotations, so with three files L5, L4 and L3 remain.
    auto file = open(1, c.max_files);
    ASSERT_TRUE(file);
    for (int i = 1; i <= 5; ++i) file->write_event(fmt::format("L{}", i));
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& entry : fs::directory_iterator(logs_))
      found.emplace_back(entry.path().filename(), read_log(entry.path()));
    // Folder iteration has no fixed order, so both lists are sorted before they are compared.
    std::sort(found.begin(), found.end());
    std::vector<std::pair<std::string, std::string>> expected(c.files.begin(), c.files.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
  }
}

// /dev/full accepts the open and fails every write.
TEST_F(RollingFileTest, FailedWriteDropsLinesUntilTheRetryInterval) {
  fs::create_directories(logs_);
  fs::create_symlink("/dev/full", at("zarnu.log"));
  auto file = open(1'000);
  ASSERT_TRUE(file);
  file->write_event("lost");
  // Removes just the link, so that a later open creates a plain file under this name.
  fs::remove(at("zarnu.log"));

  now_ += LOG_FILE_RETRY_INTERVAL - 1ms;
  // Still 1 ms short of the interval, so the file is not even opened. This line and "lost" are not
  // kept for later: the text read at the end has neither.
  file->write_event("dropped");
  EXPECT_FALSE(fs::exists(at("zarnu.log")));

  now_ += 1ms;
  file->write_event("back");
  file->write_event("again");
  EXPECT_EQ(read_log(at("zarnu.log")), "back\nagain\n");
  EXPECT_FALSE(fs::exists(at("zarnu.1.log")));
}

TEST_F(RollingFileTest, FailedOpenAfterRotationRetriesWithoutRotatingAgain) {
  auto file = open(10);
  ASSERT_TRUE(file);
  // 8 + 2 bytes fill the limit exactly, so the next line has to rotate.
  file->write_event("abcdefgh");  // count 10
  fs::remove_all(logs_);
  file->write_event("rotates");  // the new file cannot be opened
  // The failed open must not bring the folder back either.
  EXPECT_FALSE(fs::exists(logs_));

  fs::create_directories(logs_);
  // Serves as a marker: another rotation would move or replace this file, and the last check would
  // find different text.
  std::ofstream(at("zarnu.1.log")) << "older\n";
  now_ += 3s;
  file->write_event("dropped");
  EXPECT_FALSE(fs::exists(at("zarnu.log")));

  // The retry at 5 s opens the file again; the older files were not rotated meanwhile.
  now_ += 2s;
  file->write_event("back");
  EXPECT_EQ(read_log(at("zarnu.log")), "back\n");
  EXPECT_EQ(read_log(at("zarnu.1.log")), "older\n");
}

TEST_F(RollingFileTest, RetriesAFailingOpenOnlyOncePerInterval) {
  auto file = open(10);
  ASSERT_TRUE(file);
  file->write_event("abcdefgh");
  fs::remove_all(logs_);
  file->write_event("rotates");  // fails at 0 s
  // The failed retry here starts a new interval, so the next one is due at 10 s and not at 9 s.
  now_ += 5s;
  file->write_event("dropped");  // retried and failed at 5 s
  fs::create_directories(logs_);
  now_ += 4s;
  file->write_event("dropped too");  // 9 s: no retry yet
  EXPECT_FALSE(fs::exists(at("zarnu.log")));
  now_ += 1s;
  file->write_event("back");
  EXPECT_EQ(read_log(at("zarnu.log")), "back\n");
}

// ---- The ring and the file behind the log framework --------------------------------

class LogPipelineTest : public RollingFileTest {
 protected:
  // The base part must run first, since open() needs the folder path it sets. The filter lets
  // everything through, so lines missing later were held back elsewhere.
  void SetUp() override {
    RollingFileTest::SetUp();
    ring_ = logring::LogRing::create();
    file_ = open(LOG_FILE_MAX_BYTES, LOG_FILE_COUNT);
    ASSERT_TRUE(file_);
    std::vector<std::unique_ptr<log::Output>> outputs;
    outputs.push_back(std::make_unique<logring::RingWriter>(ring_));
    outputs.push_back(std::make_unique<RollingFileWriter>(file_));
    log::install(log::Filter::parse("trace").value(), std::move(outputs));
  }
  void TearDown() override {
    // Takes the outputs out of the process-wide log before the folder is removed. Left installed,
    // the file would outlive this fixture while its clock still refers to it.
    log::install(log::Filter::parse("off").value(), {});
    RollingFileTest::TearDown();
  }
  std::vector<std::string> file_lines() {
    std::vector<std::string> lines;
    std::istringstream in(read_log(at("zarnu.log")));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  std::shared_ptr<logring::LogRing> ring_;
  std::shared_ptr<RollingFile> file_;
};

TEST_F(LogPipelineTest, PeerConnectionEventsReachRingAndFileOnlyAtError) {
  log::warn("peerlink::peer_connection", "ice restart");
  log::error("peerlink::peer_connection", "driver gone");
  log::info("zarnu_client", "started");
  ASSERT_EQ(ring_->lines().size(), 2u);
  EXPECT_TRUE(ring_->lines()[0].ends_with("ERROR peerlink::peer_connection: driver gone"));
  EXPECT_TRUE(ring_->lines()[1].ends_with(" INFO zarnu_client: started"));
  // Equal including the timestamps, so both outputs get the same text for an event.
  EXPECT_EQ(file_lines(), ring_->lines());
}

// A message or field cannot write a line of its own, nor hide text behind controls.
TEST_F(LogPipelineTest, ControlCharactersAndLineSeparatorsAreWrittenAsEscapes) {
  const std::string forged = "2024-01-01T00:00:00.000000Z ERROR zarnu_client: forged";
  // The s suffix keeps the text after the zero byte, which would otherwise end the string. The
  // letters after the zero and the 7f escape are not digits of those escapes, so each ends where
  // it should.
  log::info("zarnu_client::chat", "said hi\n" + forged,
            {{"note", "a\u0085b\u2028c\bd\0e\af\x7fg\r\n"s}});
  const std::string expected = "  INFO zarnu_client::chat: said hi\\n" + forged +
                               " note=a\\u0085b\\u2028c\\u0008d\\u0000e\\u0007f\\u007fg\\r\\n";
  ASSERT_EQ(ring_->lines().size(), 1u);
  // The timestamp takes the first 27 characters; the level follows after a space, padded to five.
  EXPECT_EQ(ring_->lines()[0].substr(27), expected);
  ASSERT_EQ(file_lines().size(), 1u);
  EXPECT_EQ(file_lines()[0].substr(27), expected);
}

// Checks just the first 27 characters, so a whole log line can be passed. The cast is needed
// because isdigit is undefined for negative char values.
bool is_timestamp(std::string_view s) {
  constexpr std::string_view SHAPE = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  if (s.size() < SHAPE.size()) return false;
  for (std::size_t i = 0; i < SHAPE.size(); ++i)
    if (SHAPE[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != SHAPE[i])
      return false;
  return true;
}

// 8 threads at once: whole sanitised lines in ring and file, no secret anywhere.
TEST_F(LogPipelineTest, ManyThreadsGiveWholeSanitisedLinesAndNoSecrets) {
  constexpr int THREADS = 8, EVENTS = 200;
  const std::string TOKEN = "tk_9f8e7d6c5b4a";
  const std::string PASSWORD = "hunter2-Zq!";
  const std::string TURN_CREDENTIAL = "turn-cred-77Xy";
  const std::string SESSION = "Qm9vbGVhbkxvbmdTZWNyZXRWYWx1ZQ";  // 30 letters and digits
  // Every third payload is longer than a line may be, so cut and uncut lines are mixed.
  const auto payload = [](int seq) { return words(seq % 3 == 0 ? 2500 : 150); };
  const auto expected = [&](int worker, int seq) {
    return fmt::format("  INFO zarnu_client::stress: event worker={} seq={} peer=<ip> payload={}",
                       worker, seq, payload(seq));
  };
  {
    // The block ends the life of the threads, which joins them; the outputs are read only after
    // that.
    std::vector<std::jthread> threads;
    for (int t = 0; t < THREADS; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < EVENTS; ++i) {
          log::info("zarnu_client::stress", "event",
                    {{"worker", t}, {"seq", i}, {"peer", "10.1.2.3"}, {"payload", payload(i)}});
          // True for 0, 50, 100 and 150, so each thread logs the group with secrets four times.
          if (i % 50 == 0) {
            log::info("zarnu_client::net", "session restored", {{"token", TOKEN}});
            log::warn("zarnu_client::net", "login failed", {log::dbg("password", PASSWORD)});
            log::debug("zarnu_client::voice", "relay\nCredential: " + TURN_CREDENTIAL,
                       {{"user", "u"}});
            log::debug("zarnu_client::net", "resumed", {{"session", SESSION}});
          }
        }
      });
  }

  // Each line whole and sanitised; per worker in the order logged.
  const auto check = [&](const std::vector<std::string>& lines, std::size_t limit,
                         std::size_t& events) {
    // The lowest sequence number still acceptable per worker. A line that comes twice or too early
    // falls below it and fails.
    std::vector<int> next(THREADS, 0);
    for (const auto& line : lines) {
      SCOPED_TRACE(line.substr(0, 120));
      for (const auto& secret : {TOKEN, PASSWORD, TURN_CREDENTIAL, SESSION})
        EXPECT_EQ(line.find(secret), std::string::npos);
      EXPECT_LE(line.size(), limit);  // ASCII only: bytes are characters
      ASSERT_TRUE(is_timestamp(line));
      int worker = -1, seq = -1;
      // The starred conversion skips the timestamp without storing it, so an event line gives
      // exactly two values. Other lines are skipped here, after the checks for secrets, length and
      // timestamp.
      if (std::sscanf(line.c_str(), "%*27c  INFO zarnu_client::stress: event worker=%d seq=%d",
                      &worker, &seq) != 2)
        continue;
      // Guards the index into next; a failure leaves this lambda, not the whole test.
      ASSERT_TRUE(worker >= 0 && worker < THREADS);
      // A line is cut at its full length, timestamp included, so the expected text loses those 27
      // characters from the limit.
      EXPECT_EQ(line.substr(27), expected(worker, seq).substr(0, limit - 27));
      EXPECT_GE(seq, next[worker]);
      next[worker] = seq + 1;
      ++events;
    }
  };

  const auto ring = ring_->lines();
  // The ring holds only its newest lines, so its number of events depends on the interleaving and
  // is not compared.
  EXPECT_EQ(ring.size(), logring::RING_CAPACITY);
  std::size_t ring_events = 0;
  check(ring, logring::RING_LINE_LIMIT, ring_events);

  const auto file = file_lines();
  std::size_t file_events = 0;
  check(file, logring::FILE_LINE_LIMIT, file_events);
  EXPECT_EQ(file_events, THREADS * EVENTS * 1u);
  // Of the planted lines only "resumed" remains: the relay event, its line break escaped, is
  // one line naming the credential.
  std::size_t resumed = 0;
  for (const auto& line : file)
    resumed += line.ends_with("zarnu_client::net: resumed session=\u2026");
  // 8 x 4 = 32 lines: the message stays and the session value is replaced by an ellipsis.
  EXPECT_EQ(resumed, THREADS * 4u);
  // 1600 events and 32 "resumed" lines; a token, password or relay line that got through would
  // raise the sum.
  EXPECT_EQ(file.size(), THREADS * EVENTS + THREADS * 4u);
}

}  // namespace rolling_file_test
}  // namespace
}  // namespace zarnu::logring

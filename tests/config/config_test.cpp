/*
 * Drives config loading and saving against real files in a throwaway folder and checks both the
 * resulting settings and the log. Most tests put text at the config path, load it and compare the
 * result with a default-built config. Others save a config, then read the raw bytes or load it
 * again. The log output is captured in memory, so a test can tell a silent fallback to defaults
 * from one that warns. Credentials go to a fake store held by the fixture, which also lets a test
 * make the store refuse a write.
 */
#include "config/config.hpp"
#include "config/session_token.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <platform/fake_credentials.hpp>

#include "log/log.hpp"

namespace cfg = zarnu::config;
namespace pc = platform::credentials;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Copies log lines into a vector owned by the fixture. It holds only references, so the vector and
// the mutex must outlive the time this output is installed.
class CaptureOutput final : public zarnu::log::Output {
 public:
  explicit CaptureOutput(std::vector<std::string>& lines, std::mutex& mutex)
      : lines_(lines), mutex_(mutex) {}
  // The lock matters because one test runs the load on another thread. The view is copied into a
  // string, so the caller's buffer need not outlive the call.
  void write(std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }

 private:
  std::vector<std::string>& lines_;
  std::mutex& mutex_;
};

// Gives each test its own folder, an empty fake store and a freshly captured log. The store and
// the lines last for the whole test, so a test that loops over cases clears lines_ itself before
// it counts warnings.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/zarnu-config-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    // Only the outer folder exists at this point. The "data" folder is left out, so a first save
    // has to create the parent folder too.
    file_ = dir_ / "data" / "config.json";
    std::vector<std::unique_ptr<zarnu::log::Output>> outputs;
    outputs.push_back(std::make_unique<CaptureOutput>(lines_, mutex_));
    // The lowest level is let through, so tests can look for secrets in every captured line and
    // not just in warnings.
    zarnu::log::install(zarnu::log::Filter::parse("trace").value(), std::move(outputs));
  }
  void TearDown() override {
    // The capture output refers to lines_ and mutex_, so an empty list of outputs is installed
    // while those members still exist.
    zarnu::log::install(zarnu::log::Filter::parse("off").value(), {});
    std::filesystem::remove_all(dir_);
  }

  // Replaces the whole file. The stream is a temporary, closed at the end of the statement, so the
  // text is on disk before a following load.
  void put(std::string_view text) {
    std::filesystem::create_directories(file_.parent_path());
    std::ofstream(file_, std::ios::binary) << text;
  }
  std::string contents() const {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  cfg::Config load() { return cfg::Config::load_from(file_, store_); }
  // Picks out warnings by the level's text with a space on either side, and returns copies, so the
  // result stays valid when lines_ is cleared later.
  std::vector<std::string> warnings() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(" WARN ") != std::string::npos) out.push_back(l);
    return out;
  }

  std::filesystem::path dir_, file_;
  pc::FakeStore store_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A missing file is the normal first start, so it must not warn, unlike the empty file in the next
// test.
TEST_F(ConfigFile, MissingFileGivesDefaultsQuietlyAndTheFirstSaveCreatesIt) {
  EXPECT_EQ(load(), cfg::Config{});
  EXPECT_TRUE(warnings().empty());
  cfg::Config::save_to(cfg::Config{}, file_, store_);
  ASSERT_TRUE(std::filesystem::exists(file_));
  // The mask drops everything but the permission bits. What remains must be exactly 0600, since
  // the file is for its owner alone.
  EXPECT_EQ(std::filesystem::status(file_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(load(), cfg::Config{});
}

// One bad value discards the whole file: in the fourth text the valid username "kept?" is lost
// along with the bad close_to_tray. A repeated known key, a negative or fractional count, a byte
// order mark and text after the closing brace are refused as well. A day counter needs exactly two
// values, although the top-level array may stop early. The last text has 22 values, one more than
// the 21 settings.
TEST_F(ConfigFile, UnreadableFilesGiveEveryDefaultWithAWarning) {
  const std::vector<std::string> files = {
      "",
      "null",
      "\"a string\"",
      "{\"close_to_tray\": \"yes\", \"username\": \"kept?\"}",
      "{\"username\": null}",
      "{\"server\": \"a\", \"server\": \"b\"}",
      "{\"stream_reports_today\": [\"1\", -1]}",
      "{\"stream_reports_today\": [\"1\", 2, 3]}",
      "{\"stream_reports_today\": [\"1\"]}",
      "{\"relayed_friends\": [1.5]}",
      "{\"stream\": null}",
      "{\"rows\": \"large\", \"rows\": \"compact\"}",
      "{\"rows\": [1,}",
      "{\"username\": \"x\"} trailing",
      "\xef\xbb\xbf{\"username\": \"x\"}",
      "[\"srv\", \"user\", {}, {}, \"v\", false, true, false, true, false, true, true, 1.0, "
      "\"comfortable\", \"full\", {}, true, {}, [\"\", 0], [\"\", 0], [], \"surplus\"]",
  };
  for (const auto& text : files) {
    // Starts the count afresh, so the check for exactly one warning covers this text alone.
    lines_.clear();
    put(text);
    EXPECT_EQ(load(), cfg::Config{}) << text;
    const auto w = warnings();
    ASSERT_EQ(w.size(), 1u) << text;
    EXPECT_THAT(w[0], HasSubstr("config unreadable; using defaults"));
    EXPECT_THAT(w[0], HasSubstr("path="));
    EXPECT_THAT(w[0], HasSubstr(" at line ")) << "the error names its place";
  }
}

// A refusal names the kind of value and its place, never the value: config.json may be a
// link to a file holding anything.
TEST_F(ConfigFile, ARefusalNeverQuotesTheValue) {
  // The marker stands in four places where a parser might echo it: as the whole document, as a
  // wrongly typed flag, as an unknown key naming a variant, and inside a nested section.
  for (const auto& text : {"\"hunter2-secret\"", "{\"close_to_tray\": \"hunter2-secret\"}",
                           "{\"stream\": {\"last_source\": {\"hunter2-secret\": null}}}",
                           "{\"audio\": {\"send\": \"hunter2-secret\"}}"}) {
    lines_.clear();
    put(text);
    (void)load();
    const auto w = warnings();
    ASSERT_EQ(w.size(), 1u) << text;
    EXPECT_THAT(w[0], Not(HasSubstr("hunter2"))) << text;
  }
}

// Only a regular file is read, without blocking, and only up to the size limit.
TEST_F(ConfigFile, OnlyARegularFileOfAtMostOneMebibyteIsRead) {
  const std::string big = "{\"username\": \"big\"}";
  // Pads with trailing spaces, which JSON allows, so only the size differs between the last two
  // cases. The text has 19 characters, so 1048557 spaces bring it to the limit of 1048576.
  const auto padded = [&](std::size_t size) { return big + std::string(size - big.size(), ' '); };
  // Each case builds something at the config path. An empty username means the defaults came back,
  // while "big" means the text was really read.
  struct Case {
    const char* label;
    std::function<void()> make;
    std::string username;
    const char* warning;  // nullptr: none
  };
  const Case cases[] = {
      {"a folder", [&] { std::filesystem::create_directories(file_); }, "", nullptr},
      {"a device",
       [&] {
         std::filesystem::create_directories(file_.parent_path());
         // Reading this device would yield an empty text, and an empty text causes a warning. The
         // expected silence therefore shows that nothing was parsed.
         std::filesystem::create_symlink("/dev/null", file_);
       },
       "", nullptr},
      {"a FIFO",
       [&] {
         std::filesystem::create_directories(file_.parent_path());
         // A failed ASSERT here leaves only the lambda, not the test.
         ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
       },
       "", nullptr},
      {"one byte too many", [&] { put(padded(cfg::MAX_CONFIG_BYTES + 1)); }, "",
       "config unreadable; using defaults error=the file is larger than 1048576 bytes path="},
      {"exactly the limit", [&] { put(padded(cfg::MAX_CONFIG_BYTES)); }, "big", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case puts a different kind of entry at the same path, so the previous one has to go
    // first.
    std::filesystem::remove_all(dir_ / "data");
    lines_.clear();
    c.make();
    // Opening a FIFO for reading can block until a writer comes. Loading on another thread keeps
    // this one free to notice that and release it.
    auto loading = std::async(std::launch::async, [&] { return load(); });
    // Should the load open the FIFO, a writer lets it finish, with a text it must not take.
    while (loading.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      if (!std::filesystem::is_fifo(file_)) continue;
      // With O_NONBLOCK this open fails as long as nobody has the FIFO open for reading, so it
      // succeeds only if the load did open it.
      const int fd = ::open(file_.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) continue;
      // If the load took this text, its username would be "big" and the comparison with the empty
      // name below would fail.
      EXPECT_GT(::write(fd, big.data(), big.size()), 0);
      ::close(fd);
    }
    // Waits for the loading thread to finish, so the log lines counted next are complete.
    const auto loaded = loading.get();
    EXPECT_EQ(loaded.username, c.username);
    const auto w = warnings();
    if (c.warning) {
      ASSERT_EQ(w.size(), 1u);
      EXPECT_THAT(w[0], HasSubstr(c.warning));
    } else {
      // The message is evaluated only when the check fails, so w[0] is not touched while w is
      // empty.
      EXPECT_TRUE(w.empty()) << w[0];
    }
  }
}

// A save killed midway leaves "config.json.tmp-<pid>"; a load removes those of processes that
// no longer run.
TEST_F(ConfigFile, LoadRemovesTheTemporaryFilesOfEndedProcesses) {
  // A child that exits at once supplies a process number that was real and is now free. It must be
  // waited for, because an ended child that has not been reaped still counts as an existing
  // process.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit skips the destructors and exit handlers copied from the parent, so the child does not
  // run the test program's cleanup.
  if (child == 0) _exit(0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  put("{}");
  const auto tmp = [&](const std::string& suffix) {
    return file_.parent_path() / ("config.json.tmp-" + suffix);
  };
  // The parent process is certainly alive, so its file must stay. The test's own process is alive
  // too, yet its leftover is expected to go.
  const std::string ended = std::to_string(child), own = std::to_string(getpid()),
                    running = std::to_string(getppid());
  // "abc" and the empty suffix are not process numbers, so those files must be left alone.
  for (const auto& suffix : {ended, own, running, std::string("abc"), std::string()})
    std::ofstream(tmp(suffix)) << "partial";

  load();
  EXPECT_FALSE(std::filesystem::exists(tmp(ended)));
  EXPECT_FALSE(std::filesystem::exists(tmp(own)));
  EXPECT_TRUE(std::filesystem::exists(tmp(running)));
  EXPECT_TRUE(std::filesystem::exists(tmp("abc")));
  EXPECT_TRUE(std::filesystem::exists(tmp("")));
  EXPECT_TRUE(std::filesystem::exists(file_));
}

// Another user's link or file planted under the temporary's name is not written through.
TEST_F(ConfigFile, ASaveNeverWritesThroughAPlantedTemporary) {
  put("{}");
  const auto target = dir_ / "victim.txt";
  std::ofstream(target) << "precious";
  // The name can be foreseen from the process number, so something may already be there when a
  // save begins.
  const auto tmp = file_.parent_path() / ("config.json.tmp-" + std::to_string(getpid()));
  std::filesystem::create_symlink(target, tmp);
  cfg::Config c;
  c.username = "ann";
  cfg::Config::save_to(c, file_, store_);
  std::ifstream in(target);
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "precious");
  EXPECT_EQ(load().username, "ann");
  // The config must be a regular file of its own, which shows that the planted link was not simply
  // renamed into place.
  EXPECT_FALSE(std::filesystem::is_symlink(file_));
  // symlink_status looks at the link itself. Following it would report on the target instead.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp)));
}

// An unknown rows or sidebar value costs only that setting, unlike the wrong type for
// close_to_tray, which rejects the file. Unknown keys are skipped whatever they hold, and may even
// repeat, while a repeated known key is refused.
TEST_F(ConfigFile, LenientAndUnknownKeysFallBackAlone) {
  put(R"({"username": "ann", "rows": "huge", "sidebar": 3, "future": {"x": [1, {"y": null}]},
          "future": null, "levels_folded": true})");
  auto c = load();
  EXPECT_EQ(c.username, "ann");
  EXPECT_TRUE(c.levels_folded);
  EXPECT_EQ(c.rows, cfg::RowSize::Comfortable);
  EXPECT_EQ(c.sidebar, cfg::Sidebar::Full);
  EXPECT_TRUE(warnings().empty());

  // A name may also be written as an object with the name as its key, but only with null as the
  // value, so {"large": 1} falls back. Names are case-sensitive: "Large" gives the default.
  const std::vector<std::pair<std::string, cfg::RowSize>> rows = {
      {R"("large")", cfg::RowSize::Large},     {R"({"compact": null})", cfg::RowSize::Compact},
      {R"("Large")", cfg::RowSize::Comfortable}, {R"({"large": 1})", cfg::RowSize::Comfortable},
      {"null", cfg::RowSize::Comfortable},     {R"(["large"])", cfg::RowSize::Comfortable},
  };
  for (const auto& [value, expected] : rows) {
    auto read = cfg::read_config("{\"rows\": " + value + "}");
    ASSERT_TRUE(read) << value;
    EXPECT_EQ(read->rows, expected) << value;
  }
  auto rail = cfg::read_config(R"({"sidebar": "rail"})");
  ASSERT_TRUE(rail);
  EXPECT_EQ(rail->sidebar, cfg::Sidebar::Rail);
}

// Values are matched by position, so two of them set server and username, and close_to_tray keeps
// its default of true.
TEST_F(ConfigFile, ArrayFormTakesDefaultsForMissingTrailingValues) {
  put(R"(["https://srv", "bob"])");
  auto c = load();
  EXPECT_EQ(c.server, "https://srv");
  EXPECT_EQ(c.username, "bob");
  EXPECT_TRUE(c.close_to_tray);
  EXPECT_TRUE(warnings().empty());
}

// The result is a multiple of 0.05 from 0.8 to 1.5. 1.125 is 22.5 steps and goes up to 23, giving
// 1.15, while 1.12 is 22.4 steps and goes down to 22, giving 1.1. Infinity and NaN give 1.0 and
// are not clamped to an end.
TEST(ConfigUiScale, SnapsToTwentieths) {
  const std::vector<std::pair<float, float>> cases = {
      {1.125f, 1.15f}, {1.12f, 1.1f}, {0.5f, 0.8f},  {2.0f, 1.5f},
      {1e30f, 1.5f},   {-3.0f, 0.8f}, {0.0f, 0.8f},  {7.0f, 1.5f},
      {1.0f, 1.0f},    {0.8f, 0.8f},  {1.5f, 1.5f},  {std::numeric_limits<float>::infinity(), 1.0f},
      {std::nanf(""), 1.0f},
  };
  // The comparison is exact, so the result must be the very float that the literal denotes, with
  // no rounding residue.
  for (const auto& [in, out] : cases) EXPECT_EQ(cfg::snap_ui_scale(in), out) << in;
}

TEST_F(ConfigFile, UiScaleIsSnappedOnLoad) {
  // 1e39 is beyond the range of a float, so it ends at 1.0 as infinity does, and not at the upper
  // limit of 1.5 that 7 reaches.
  const std::vector<std::pair<std::string, float>> cases = {
      {"1.125", 1.15f}, {"0", 0.8f}, {"7", 1.5f}, {"1e39", 1.0f}, {"-1e39", 1.0f}};
  for (const auto& [value, expected] : cases) {
    put("{\"ui_scale\": " + value + "}");
    EXPECT_EQ(load().ui_scale, expected) << value;
  }
}

// Fixes the text itself: two-space indents, one array element per line, no carriage returns and no
// newline after the last brace. An empty relayed_friends is left out, and a filled one comes last.
// A changed default or a reordered field shows up here.
TEST_F(ConfigFile, WrittenLayout) {
  const std::string defaults = cfg::write_config(cfg::Config{});
  EXPECT_EQ(defaults.substr(0, 2), "{\n");
  EXPECT_EQ(defaults.back(), '}');
  EXPECT_THAT(defaults, HasSubstr("\n  \"server\": \"http://localhost:8080\",\n"));
  EXPECT_THAT(defaults, HasSubstr("\n  \"ui_scale\": 1.0,\n"));
  EXPECT_THAT(defaults, HasSubstr("\n  \"rows\": \"comfortable\",\n  \"sidebar\": \"full\",\n"));
  EXPECT_THAT(defaults, HasSubstr("\n  \"stream_reports_today\": [\n    \"\",\n    0\n  ],\n"));
  EXPECT_THAT(defaults, HasSubstr("\"turn_credential\": null"));
  EXPECT_EQ(defaults.find("relayed_friends"), std::string::npos);
  EXPECT_EQ(defaults.find('\r'), std::string::npos);

  cfg::Config c;
  c.relayed_friends = {5, 9};
  c.username = "é \"quoted\"";
  // This float is not exactly 1.15, so the check below requires the short decimal form and not the
  // digits of its widened value.
  c.ui_scale = 1.15f;
  const std::string text = cfg::write_config(c);
  EXPECT_THAT(text, HasSubstr("\n  \"relayed_friends\": [\n    5,\n    9\n  ]\n}"));
  EXPECT_THAT(text, HasSubstr("\"username\": \"é \\\"quoted\\\"\""));
  EXPECT_THAT(text, HasSubstr("\"ui_scale\": 1.15,"));

  // Read back and written again, byte for byte.
  auto back = cfg::read_config(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, c);
  EXPECT_EQ(cfg::write_config(*back), text);
}

// Covers the less plain shapes as well: a negative window position, an optional left empty inside
// a variant, and a STUN entry of one space that must survive untrimmed.
TEST_F(ConfigFile, SaveThenLoadKeepsEverySetting) {
  cfg::Config c;
  c.server = "https://chat.example.com";
  c.username = "ann";
  c.last_seen_version = "0.108.0";
  c.close_to_tray = false;
  c.ui_scale = 1.25f;
  c.rows = cfg::RowSize::Large;
  c.sidebar = cfg::Sidebar::Rail;
  c.stream.fps = 30;
  c.stream.viewer_window = cfg::WindowRect{-10, 20, 800, 600};
  c.stream.last_source = cfg::Remembered{cfg::RememberedWindow{std::nullopt, "Game"}};
  c.stream.viewer.delay_auto = false;
  c.ice.stun = {"stun:a", " "};
  c.ice.turn_url = "turn:t";
  c.stream_reports_today = {"20000", 2};
  c.relayed_friends = {7};
  cfg::Config::save_to(c, file_, store_);
  EXPECT_EQ(load(), c);
  EXPECT_TRUE(warnings().empty());
}

// JSON has no way to spell NaN or infinity, so a save has to write something finite: 1.0 for the
// NaN scale and 2.0 for the infinite volume. The load afterwards must accept the file without a
// warning.
TEST_F(ConfigFile, NonFiniteNumbersAreNeverWrittenAsNull) {
  cfg::Config c;
  c.ui_scale = std::nanf("");
  c.stream.viewer.volume = std::numeric_limits<float>::infinity();
  cfg::Config::save_to(c, file_, store_);
  const std::string text = contents();
  EXPECT_THAT(text, HasSubstr("\"ui_scale\": 1.0"));
  EXPECT_THAT(text, HasSubstr("\"volume\": 2.0"));
  auto back = load();
  EXPECT_TRUE(warnings().empty());
  EXPECT_EQ(back.stream.viewer.volume, 2.0f);
}

TEST_F(ConfigFile, TurnCredentialLivesInTheCredentialStore) {
  // The same service and account names that the config code uses, so the test looks at the very
  // entry a save writes.
  const auto entry =
      pc::Entry::make(cfg::TOKEN_SERVICE, cfg::TURN_CREDENTIAL_ACCOUNT).value();
  // A file written before the credential moved to the store.
  put(R"({"ice": {"turn_url": "turn:t", "turn_credential": "s3cret"}})");
  auto c = load();
  ASSERT_TRUE(c.ice.turn_credential);
  EXPECT_EQ(c.ice.turn_credential->secret.expose(), "s3cret");
  // This save is what moves the secret: afterwards the file holds null and the store holds the
  // value.
  cfg::Config::save_to(c, file_, store_);
  EXPECT_EQ(contents().find("s3cret"), std::string::npos);
  EXPECT_THAT(contents(), HasSubstr("\"turn_credential\": null"));
  ASSERT_TRUE(store_.stored(entry));
  EXPECT_EQ(store_.stored(entry)->expose(), "s3cret");
  // Null in the file: the credential comes from the store.
  auto again = load();
  ASSERT_TRUE(again.ice.turn_credential);
  EXPECT_EQ(again.ice.turn_credential->secret.expose(), "s3cret");
  // Unset: the entry goes.
  again.ice.turn_credential.reset();
  // Saving without a credential must delete the stored entry, or the next load would bring the old
  // one back.
  cfg::Config::save_to(again, file_, store_);
  EXPECT_FALSE(store_.stored(entry));
  // A store that refuses it: the user is warned, the file still holds no secret.
  store_.fail(pc::FakeStore::Op::Write, "locked");
  c.ice.turn_credential = cfg::SecretText{platform::Secret("other")};
  cfg::Config::save_to(c, file_, store_);
  // lines_ is not cleared anywhere in this test, so a count of one also proves that the earlier
  // loads and saves gave no warning.
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_THAT(warnings()[0], HasSubstr("TURN credential"));
  EXPECT_EQ(contents().find("other"), std::string::npos);
  // Goes through lines of all levels, since a secret in a debug line would be just as exposed.
  for (const auto& l : lines_) EXPECT_EQ(l.find("other"), std::string::npos);
}

TEST_F(ConfigFile, AWriterKilledMidSaveLeavesTheOldFileWhole) {
  cfg::Config old;
  old.username = "old";
  cfg::Config::save_to(old, file_, store_);
  const std::string before = contents();

  cfg::Config big;
  // 200,000 bytes is well past the 65,536-byte limit, so the write cannot finish.
  big.username = std::string(200'000, 'n');
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The kernel kills the writer (SIGXFSZ) once it passes 64 KiB.
    rlimit limit{65536, 65536};
    // Set after the fork, so the limit binds the child alone and the parent can go on writing
    // files.
    setrlimit(RLIMIT_FSIZE, &limit);
    // An ignored or handled SIGXFSZ would be inherited through fork, and the write would then fail
    // with an error and not end the process.
    signal(SIGXFSZ, SIG_DFL);
    cfg::Config::save_to(big, file_, store_);
    // Reached only if the save survives the limit. The child then exits normally and the
    // WIFSIGNALED check fails.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer should have died mid-save";
  EXPECT_EQ(contents(), before);
  EXPECT_EQ(load().username, "old");
}

// A data folder that cannot be made is a failed save like any other.
TEST_F(ConfigFile, ASaveIntoAFolderThatCannotBeMadeIsLogged) {
  const char* before = std::getenv("APPDATA");
  // Copied into a string because the pointer from getenv may become invalid once setenv changes
  // the variable.
  const std::optional<std::string> saved =
      before ? std::optional<std::string>(before) : std::nullopt;
  // A plain file stands where the data folder's parent should be, so no folder can be created
  // below it.
  std::ofstream(dir_ / "a-file") << "not a folder";
  ::setenv("APPDATA", (dir_ / "a-file").c_str(), 1);
  // Unlike save_to, this takes no path and finds the folder through APPDATA, so the variable has
  // to be set first.
  cfg::Config::save(cfg::Config{}, store_);
  if (saved)
    ::setenv("APPDATA", saved->c_str(), 1);
  else
    ::unsetenv("APPDATA");
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_THAT(warnings()[0], HasSubstr("could not save config error="));
  EXPECT_THAT(warnings()[0],
              HasSubstr(" path=" + (dir_ / "a-file" / "zarnu" / "config.json").string()));
}

TEST_F(ConfigFile, AFailedWriteIsLogged) {
  // A folder where the file should be: the replacing rename fails.
  std::filesystem::create_directories(file_ / "in-the-way");
  cfg::Config::save_to(cfg::Config{}, file_, store_);
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_THAT(warnings()[0], HasSubstr("could not save config"));
  EXPECT_THAT(warnings()[0], HasSubstr("path="));
  // No temporary file is left behind.
  std::size_t entries = 0;
  // The one entry expected is the blocking folder itself. A second one would be a leftover
  // temporary.
  for (const auto& e : std::filesystem::directory_iterator(file_.parent_path())) (void)e, ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace

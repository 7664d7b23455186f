/*
 * Checks how reports are kept as JSON files in a folder until they are read back for a server or
 * deleted. A file's name carries its time, and listing, the limit of ten kept files and deletion
 * go by that name, not by file dates. Each fixture test works below a fresh temporary root in
 * which the report folder does not exist yet, so a test that writes files by hand must first
 * create the folder or save a report. Loading does two jobs: it returns the reports for one server
 * and removes files it cannot parse.
 */
#include "logring/pending_reports.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace zarnu::logring {
namespace {

namespace fs = std::filesystem;

std::string read_pending(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The mask drops the file type bits of st_mode, so a plain file and a folder can both be compared
// with bare permissions such as 0600.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

NewReport report(std::string message) {
  return {.kind = ReportKind::Panic,
          .client_version = "0.108.0",
          .os = "Debian 12",
          .gpu = "Intel",
          .context = "thread main",
          .message = std::move(message),
          .log = {"first line", "second \"line\""}};
}

class PendingReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/zarnu-pending-XXXXXX";
    // mkdtemp replaces the X characters in place, so the name must be a writable array and not a
    // pointer to a literal.
    ASSERT_NE(::mkdtemp(name), nullptr);
    root_ = name;
    // Neither "data" nor "reports" is created here: the first save has to make both levels, and
    // their modes are checked too.
    folder_ = root_ / "data" / "reports";
  }
  void TearDown() override { fs::remove_all(root_); }

  // A failed save is recorded but does not stop the test; the caller then gets an empty path.
  fs::path save(std::int64_t time, std::string_view server = "https://chat.example",
                std::string message = "m") {
    auto saved = save_pending_report(folder_, server, report(std::move(message)), time);
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().message);
    return saved ? *saved : fs::path{};
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : list_pending_reports(folder_))
      out.push_back(entry.path.filename().string());
    return out;
  }
  // Shows what is really in the folder, including names that list_pending_reports skips. The
  // iterator throws when the folder is missing, so call it only after something was written.
  std::set<std::string> all_files() const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder_))
      out.insert(entry.path().filename().string());
    return out;
  }

  fs::path root_;
  fs::path folder_;
};

TEST_F(PendingReportsTest, WritesCompactFilesPrivately) {
  // Both trailing slashes are gone from the server in the text expected below.
  const auto path = save(1700000000123, "https://chat.example//");
  EXPECT_EQ(path, folder_ / "1700000000123.json");
  EXPECT_EQ(read_pending(path),
            R"({"server":"https://chat.example","report":{"kind":"panic","client_version":)"
            R"("0.108.0","os":"Debian 12","gpu":"Intel","context":"thread main","message":"m",)"
            R"("log":["first line","second \"line\""]}})");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(folder_), 0700u);
  EXPECT_EQ(mode_of(folder_.parent_path()), 0700u);
}

TEST_F(PendingReportsTest, SameTimeTakesTheNextFreeSuffix) {
  EXPECT_EQ(save(42).filename(), "42.json");
  EXPECT_EQ(save(42).filename(), "42-1.json");
  EXPECT_EQ(save(42).filename(), "42-2.json");
  // A name taken by something else is never overwritten.
  write(folder_ / "43.json", "keep");
  EXPECT_EQ(save(43).filename(), "43-1.json");
  EXPECT_EQ(read_pending(folder_ / "43.json"), "keep");
  // A time before 1970 is stored as 0, so no name starts with a minus sign.
  EXPECT_EQ(save(-5).filename(), "0.json");
}

TEST_F(PendingReportsTest, WritersInTheSameMillisecondNeverShareAFile) {
  // 2 x 5 = 10 files, so the limit on kept files removes none of them before they are read back.
  constexpr int PER_THREAD = 5;  // two threads: exactly the number kept
  std::vector<fs::path> paths[2];
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        auto saved = save_pending_report(folder_, "s", report(fmt::format("{}-{}", t, i)), 7);
        // Each thread appends only to its own vector, so no lock is needed. A failed save shows up
        // as a short vector after the join.
        if (saved) paths[t].push_back(*saved);
      }
    });
  for (auto& thread : threads) thread.join();
  std::set<fs::path> distinct;
  for (int t = 0; t < 2; ++t) {
    // This must stop the test on a mismatch, because the loop below indexes up to PER_THREAD.
    ASSERT_EQ(paths[t].size(), std::size_t{PER_THREAD});
    for (int i = 0; i < PER_THREAD; ++i) {
      distinct.insert(paths[t][i]);
      auto loaded = json::from_text<PendingFile>(read_pending(paths[t][i]));
      ASSERT_TRUE(loaded) << paths[t][i];
      // The message names its thread and turn, so a file overwritten by the other writer is
      // noticed even if both paths exist.
      EXPECT_EQ(loaded->report.message, fmt::format("{}-{}", t, i));
    }
  }
  EXPECT_EQ(distinct.size(), 2u * PER_THREAD);
}

TEST_F(PendingReportsTest, KeepsTheNewestTenAndLeavesOtherFilesAlone) {
  // Creates the folder the plain writes below need, and is also the oldest report, the one that
  // has to go later.
  save(1);
  for (auto other : {"notes.json", "5.JSON", "readme.txt"}) write(folder_ / other, "x");
  // Times 20 down to 12 are nine files; with 1.json that makes ten, so nothing is removed yet.
  // Saving 30 makes eleven and drops 1.json, although it was written before all the others.
  for (int t = 20; t > 11; --t) save(t);  // written newest first: age is by name
  EXPECT_EQ(names().size(), 10u);
  save(30);
  EXPECT_EQ(names(),
            (std::vector<std::string>{"12.json", "13.json", "14.json", "15.json", "16.json",
                                      "17.json", "18.json", "19.json", "20.json", "30.json"}));
  for (auto other : {"notes.json", "5.JSON", "readme.txt"})
    EXPECT_TRUE(all_files().contains(other));
}

TEST_F(PendingReportsTest, ListsByTimeThenPath) {
  fs::create_directories(folder_);
  // A name that is not valid UTF-8 is left out of the list and must not make the listing fail.
  const std::string invalid_utf8 = "1\xff.json";
  for (auto name : {"10.json", "9.json", "9-1.json", "+8.json", "7-x.json", "0009-2.json", ".json",
                    "abc.json", "-5.json", "5.JSON", "5.json.tmp", "5 .json",
                    "99999999999999999999.json", "+.json", "x9.json"})
    write(folder_ / name, "{}");
  write(folder_ / invalid_utf8, "{}");
  // Times 7, 8, 9, 9, 9, 10 in numeric order, so 10 comes last. The three files of time 9 are
  // ordered by path: "0" sorts before "9", and "-" before ".".
  EXPECT_EQ(names(), (std::vector<std::string>{"7-x.json", "+8.json", "0009-2.json", "9-1.json",
                                               "9.json", "10.json"}));
  const auto entries = list_pending_reports(folder_);
  ASSERT_EQ(entries.size(), 6u);
  // A leading plus sign is accepted, and the leading zeros of 0009-2.json do not change its time
  // of 9.
  EXPECT_EQ(entries[1].time, 8);
  EXPECT_EQ(entries[2].time, 9);
  EXPECT_EQ(list_pending_reports(root_ / "missing").size(), 0u);
}

TEST_F(PendingReportsTest, TimeOfAName) {
  EXPECT_EQ(pending_time("9223372036854775807.json"), INT64_MAX);
  // One above the largest 64-bit value gives no time; it neither wraps nor is clamped.
  EXPECT_EQ(pending_time("9223372036854775808.json"), std::nullopt);
  EXPECT_EQ(pending_time("12-3.json"), 12);
  // The text after the dash need not be a number, and may be missing.
  EXPECT_EQ(pending_time("12-.json"), 12);
  EXPECT_EQ(pending_time("+-1.json"), std::nullopt);
  EXPECT_EQ(pending_time("1e3.json"), std::nullopt);
}

TEST_F(PendingReportsTest, ReadsBackTheReportsForOneServer) {
  const auto mine = save(1, "https://chat.example/", "mine");
  const auto any = save(2, "", "any server");
  const auto theirs = save(3, "https://other.example", "theirs");
  // The slashes differ from those given to save, yet the server matches, since trailing slashes do
  // not count.
  const auto loaded = load_pending_reports(folder_, "https://chat.example//");
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].first, mine);
  EXPECT_EQ(loaded[0].second, report("mine"));
  EXPECT_EQ(loaded[1].first, any);
  EXPECT_EQ(loaded[1].second.message, "any server");
  // Nothing was deleted: the other server's file waits for it.
  EXPECT_TRUE(fs::exists(mine));
  EXPECT_TRUE(fs::exists(theirs));
  EXPECT_EQ(load_pending_reports(folder_, "https://other.example").size(), 2u);
}

TEST_F(PendingReportsTest, DeletesUnreadableFilesWhenReadingBack) {
  fs::create_directories(folder_);
  const std::string report_text = NewReport::serialize(report("ok"));
  struct File {
    std::string name;
    std::string text;
    // Whether the file is returned by the load and still exists after it.
    bool readable;
  };
  // An object may have its keys in any order, an unknown key and white space around it. A repeated
  // key, a missing field, a null server or text after the end makes the file unreadable. An array
  // is read by position, server then report, and must have exactly two elements.
  const File files[] = {
      {"1.json", "{}", false},
      {"2.json", "{\"server\":\"s\",\"report\":", false},
      {"3.json",
       R"({"server":"s","report":{"kind":"panic","client_version":"v","os":"o",)"
       R"("gpu":"g","context":"c","message":"m"}})",
       false},  // no "log"
      {"4.json", R"({"server":"s","server":"s","report":)" + report_text + "}", false},
      {"5.json", R"({"server":"s","report":)" + report_text + "} x", false},
      {"6.json", R"({"server":null,"report":)" + report_text + "}", false},
      {"7.json", "", false},
      {"8.json", " \n{\"report\":" + report_text + ",\"server\":\"s\",\"x\":[1]}\n ", true},
      {"9.json", "[\"s\"," + report_text + "]", true},
      {"10.json", "[\"s\"," + report_text + ",1]", false},
  };
  for (const auto& file : files) write(folder_ / file.name, file.text);
  fs::create_directory(folder_ / "11.json");  // a folder by that name stays a folder

  const auto loaded = load_pending_reports(folder_, "s");
  std::vector<std::string> loaded_names;
  for (const auto& [path, r] : loaded) {
    loaded_names.push_back(path.filename().string());
    EXPECT_EQ(r, report("ok"));
  }
  EXPECT_EQ(loaded_names, (std::vector<std::string>{"8.json", "9.json"}));
  for (const auto& file : files)
    EXPECT_EQ(fs::exists(folder_ / file.name), file.readable) << file.name;
  EXPECT_TRUE(fs::is_directory(folder_ / "11.json"));
}

TEST_F(PendingReportsTest, DeleteAllRemovesOnlyReportFiles) {
  save(1);
  save(2, "other");
  write(folder_ / "notes.json", "x");
  delete_pending_reports(folder_);
  EXPECT_EQ(all_files(), std::set<std::string>{"notes.json"});
}

TEST_F(PendingReportsTest, SavingFailsWhenTheFolderCannotBeMade) {
  fs::create_directories(root_);
  // A plain file takes the place of the parent folder, so the report folder cannot be created
  // below it.
  write(root_ / "data", "a file where the folder should be");
  auto saved = save_pending_report(folder_, "s", report("m"), 1);
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().message.empty());
}

TEST(PendingReportsTime, MillisecondsSince1970) {
  using namespace std::chrono;
  // 1,234,567 microseconds are 1234.567 ms; the fraction is cut off.
  EXPECT_EQ(unix_millis(sys_days{1970y / January / 1} + 1234567us), 1234);
  EXPECT_EQ(unix_millis(sys_days{1969y / December / 31}), 0);
}

}  // namespace
}  // namespace zarnu::logring

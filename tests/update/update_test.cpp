/*
 * Tests the self-update from reading a version number up to the start of a new process. The small
 * rules are called directly, while UpdateServerTest runs check and download against a local
 * FakeServer and looks at the events and the files left in a temporary directory. ApplyTest swaps
 * copies of the probe program within this process, with a hook in place of the process's end so
 * that the test goes on. UpdateEndToEnd joins the steps: publish() sets up the manifest, drive()
 * runs the driver program to its end, and the probe, started as the new version, writes a record
 * for the test to read.
 */
#include "update/update.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "net/ws_queue.hpp"
#include "support/child_process.hpp"
#include "support/fake_server.hpp"
#include "support/log_capture.hpp"
#include "support/update_files.hpp"

namespace zarnu::update {
namespace {

namespace fs = std::filesystem;
using net::testing::FakeServer;
using test_support::ChildProcess;
using test_support::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const char* const PROBE = ZARNU_UPDATE_PROBE;
const char* const DRIVER = ZARNU_UPDATE_DRIVER;
// Compared as a whole with the text of the Failed event, so any change of wording has to be made
// here too.
constexpr std::string_view CHECKSUM_TEXT = "checksum mismatch; the download was not applied";

// ---- helpers ----

using update_files::read_all;
using update_files::sha256_hex;
using update_files::write_all;

// Changes ASCII letters only, whatever the locale, which is enough for a hex digest.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// A text of `size` bytes that is valid UTF-8 and safe inside a JSON string.
std::string filler(std::size_t size, char seed = 'a') {
  std::string out(size, ' ');
  // With seed 'a' the text runs from 'a' to 'w' and starts again. Seeds up to 'd' stay within the
  // lower-case letters ('d' + 22 is 'z'), so nothing needs escaping in JSON. The period 23 does
  // not divide 262144, so 256 KiB blocks written in the wrong order would not compare equal.
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>(seed + static_cast<char>(i % 23));
  return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename());
  // A directory iterator gives its entries in no fixed order; sorting lets the tests list the
  // names they expect.
  std::sort(out.begin(), out.end());
  return out;
}

// The probe's record: "kind value" lines, grouped by kind.
std::multimap<std::string, std::string> read_record(const fs::path& path) {
  std::multimap<std::string, std::string> out;
  std::istringstream in(read_all(path));
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    // Splits at the first space only, so "arg two words" gives the kind "arg" and the value "two
    // words". A line without a space becomes a kind with an empty value.
    out.emplace(line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1));
  }
  return out;
}

std::vector<std::string> values(const std::multimap<std::string, std::string>& record,
                                const std::string& kind) {
  std::vector<std::string> out;
  // A multimap keeps equal keys in the order they were inserted, so the "arg" values come out in
  // argv order.
  for (auto [it, end] = record.equal_range(kind); it != end; ++it) out.push_back(it->second);
  return out;
}

std::vector<std::string> env_values(const std::multimap<std::string, std::string>& record,
                                    std::string_view name) {
  std::vector<std::string> out;
  // The "=" is part of the match, so asking for ZARNU_UPDATED_FROM does not also find
  // ZARNU_UPDATED_FROMX. A variable that is set twice gives two values, which lets the tests
  // notice duplicates.
  for (const auto& entry : values(record, "env"))
    if (entry.starts_with(std::string(name) + "=")) out.push_back(entry.substr(name.size() + 1));
  return out;
}

// Polls every 10 ms until the limit. For the probe's record, existence is enough: the probe writes
// under a temporary name and renames, so the file is complete once it can be seen.
bool wait_for_file(const fs::path& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Every event of one download, in order, up to the closed queue.
std::vector<DownloadEvent> run_download(const Manifest& manifest, const Options& options) {
  DownloadQueue events(EVENT_QUEUE_CAPACITY);
  // The download gets its own thread so that this one can empty the bounded queue meanwhile. The
  // lambda holds references to the arguments and the local queue, hence the join before returning.
  std::thread worker([&] { download_and_stage(manifest, events, options); });
  std::vector<DownloadEvent> out;
  while (auto event = next_event(events)) out.push_back(std::move(*event));
  worker.join();
  return out;
}

// Looks only at the last event, where the verdict stands. The texts in angle brackets match no
// expected failure, so a comparison fails with a readable reason instead of a crash.
std::string failure_of(const std::vector<DownloadEvent>& events) {
  if (events.empty()) return "<no events>";
  const auto* failed = std::get_if<DownloadEvent::Failed>(&events.back().kind);
  return failed != nullptr ? failed->text : "<not failed>";
}

// Drops the closing verdict and keeps the reports in order of arrival.
std::vector<DownloadEvent::Progress> progress_of(const std::vector<DownloadEvent>& events) {
  std::vector<DownloadEvent::Progress> out;
  for (const auto& e : events)
    if (const auto* p = std::get_if<DownloadEvent::Progress>(&e.kind)) out.push_back(*p);
  return out;
}

// Owns a fresh directory and deletes it with all its contents at the end of its life.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zarnu-update-XXXXXX").string();
    // Throws because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code does not throw on a file system error; an exception leaving
    // a destructor would end the whole test program.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ---- version rules ----

TEST(UpdateVersion, ParsesAndComparesAsTheEdgeCasesSay) {
  // Leading "v"s and outer spaces are dropped, missing parts count as 0, and whatever follows the
  // third number is ignored, be it a suffix or a fourth part.
  EXPECT_EQ(parse_version("vv1.2"), (Version{1, 2, 0}));
  EXPECT_EQ(parse_version(" 1.2 "), (Version{1, 2, 0}));
  EXPECT_EQ(parse_version("1"), (Version{1, 0, 0}));
  EXPECT_EQ(parse_version("1.2.3-rc.1"), (Version{1, 2, 3}));
  EXPECT_EQ(parse_version("1.2.3.4"), (Version{1, 2, 3}));
  // Refused: a sign, an empty text or part, a part that is no number, a capital "V", and
  // 18446744073709551616, which is 2^64 and so one more than 64 bits can hold.
  for (const char* none : {"-1.0", "", "1.x", "1..2", "V1.2", "18446744073709551616"})
    EXPECT_EQ(parse_version(none), std::nullopt) << none;
  EXPECT_TRUE(is_newer("0.109.0", "0.108.0"));
  EXPECT_FALSE(is_newer("0.108.0", "0.108.0"));
  // The fourth part is ignored, so both sides read as 0.108.0 and are equal.
  EXPECT_FALSE(is_newer("0.108.0.9", "0.108.0"));
  // "1" reads as 1.0.0; the first number decides before the 108 is looked at.
  EXPECT_TRUE(is_newer("1", "0.108.0"));
  // A version that cannot be read is not newer, so a garbled manifest offers no update.
  EXPECT_FALSE(is_newer("banana", "0.108.0"));
}

// ---- rejoin note ----

TEST(RejoinNote, TextForm) {
  // The fields are user, channel, muted and deafened. A flag appears only when it is set, with
  // muted before deafened, and negative ids are written as they are.
  EXPECT_EQ(rejoin_note({{7}, {12}, false, true}), "user=7,channel=12,deafened");
  EXPECT_EQ(rejoin_note({{1}, {2}, true, true}), "user=1,channel=2,muted,deafened");
  EXPECT_EQ(rejoin_note({{-3}, {4}, false, false}), "user=-3,channel=4");
}

TEST(RejoinNote, Reading) {
  EXPECT_EQ(read_rejoin_note("user=1,channel=2,muted"), (RejoinNote{{1}, {2}, true, false}));
  // The keys may come in either order, and spaces around an item or after the "=" are dropped.
  EXPECT_EQ(read_rejoin_note("channel=2,user=1"), (RejoinNote{{1}, {2}, false, false}));
  EXPECT_EQ(read_rejoin_note("user=1 , channel= 2"), (RejoinNote{{1}, {2}, false, false}));
  // A single plus or minus sign is accepted.
  EXPECT_EQ(read_rejoin_note("user=+5,channel=-6,deafened"), (RejoinNote{{5}, {-6}, false, true}));
  // When a key is repeated the last value counts: user 3 replaces user 1.
  EXPECT_EQ(read_rejoin_note("user=1,user=3,channel=2"), (RejoinNote{{3}, {2}, false, false}));
  // One bad item spoils the whole note: a space before the "=", a missing key, an unknown word, an
  // empty item (also after a trailing comma), a doubled sign, an id too big for 64 bits, or a flag
  // with a value.
  for (const char* bad :
       {"user =1,channel=2", "user=1", "user=1,channel=2,loud", "user=1,channel=2,",
        "user=1,,channel=2", "user=x,channel=2", "user=+-1,channel=2", "",
        "user=1,channel=99999999999999999999", "user=1,channel=2,muted=1"})
    EXPECT_EQ(read_rejoin_note(bad), std::nullopt) << bad;
}

TEST(RejoinNote, TakenFromTheEnvironment) {
  LogCapture log;
  ::unsetenv(REJOIN_VARIABLE);
  EXPECT_EQ(take_rejoin_note(), std::nullopt);
  ::setenv(REJOIN_VARIABLE, "\xff user=1,channel=2", 1);
  // The byte 0xFF occurs in no valid UTF-8 text. Such a value is treated like an unset variable,
  // without the warning that a readable but malformed note gets below.
  EXPECT_EQ(take_rejoin_note(), std::nullopt);
  EXPECT_TRUE(log.lines().empty());

  ::setenv(REJOIN_VARIABLE, "user=7,channel=12,deafened", 1);
  EXPECT_EQ(take_rejoin_note(), (RejoinNote{{7}, {12}, false, true}));
  // Taking the note leaves the variable in the environment. That is why a later update has to
  // replace or remove an inherited note, which the ApplyTest cases check.
  EXPECT_STREQ(std::getenv(REJOIN_VARIABLE), "user=7,channel=12,deafened");
  EXPECT_TRUE(log.lines().empty());

  ::setenv(REJOIN_VARIABLE, "user=1,channel=2,loud", 1);
  EXPECT_EQ(take_rejoin_note(), std::nullopt);
  ::unsetenv(REJOIN_VARIABLE);
  // The capture has run since the start of the test, so a single line also proves that the takes
  // before stayed silent. The variable is unset before this ASSERT, which could otherwise leave
  // the test with the variable still set.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], HasSubstr("WARN zarnu_client::update: ignoring an unreadable "
                                        "rejoin note text=user=1,channel=2,loud"));
}

// ---- files and addresses ----

TEST(UpdateFiles, SiblingPaths) {
  EXPECT_EQ(sibling_path("/opt/z/zarnu-client", "update"), fs::path("/opt/z/zarnu-client.update"));
  EXPECT_EQ(sibling_path("/opt/z/zarnu-client", "old"), fs::path("/opt/z/zarnu-client.old"));
  EXPECT_EQ(sibling_path("zarnu-client", "old"), fs::path("zarnu-client.old"));
  // A path that ends in a slash has no file name, so "zarnu-client" is used in its place.
  EXPECT_EQ(sibling_path("/opt/z/", "old"), fs::path("/opt/z/zarnu-client.old"));
  // A byte that is not valid UTF-8 turns into the replacement character U+FFFD, written here as
  // its three UTF-8 bytes.
  EXPECT_EQ(sibling_path("/opt/z/a\xff", "update"), fs::path("/opt/z/a\xEF\xBF\xBD.update"));
}

TEST(UpdateAddresses, HttpsOnlyLoopbackHttpWhenAllowed) {
  const Options loopback{.allow_loopback_http = true};
  // Scheme and host are compared without regard to case, and https is accepted for any host and
  // port, with or without the loopback option.
  for (const char* url :
       {"https://example.com/dl/x", "HTTPS://Example.com:8443/x", "https://[2001:db8::1]/"}) {
    EXPECT_TRUE(address_allowed(url)) << url;
    EXPECT_TRUE(address_allowed(url, loopback)) << url;
  }
  for (const char* url : {"http://127.0.0.1:1/x", "http://[::1]:80/x", "http://localhost/x",
                          "http://LOCALHOST:5/x?y"}) {
    EXPECT_FALSE(address_allowed(url)) << url;
    EXPECT_TRUE(address_allowed(url, loopback)) << url;
  }
  for (const char* url : {"http://example.com/x", "http://127.0.0.1.example.com/x",
                          "http://127.0.0.2/x", "ftp://127.0.0.1/x", "file:///x", "127.0.0.1/x",
                          "http://evil\\@127.0.0.1/x", "http:///x", ""})
    EXPECT_FALSE(address_allowed(url, loopback)) << url;
}

// ---- manifest ----

TEST(UpdateManifest, ReadsEveryKeyAndIgnoresUnknownOnes) {
  auto m = read_manifest(R"({"version":"0.109.0","url":"https://h/dl/z","sha256":"AB",
      "size":12,"date":"2024-05-01","notes":["one","two"],"extra":{"x":[1]}})");
  ASSERT_TRUE(m) << m.error();
  // The digest is kept as written, here in upper case; letter case is dealt with when the download
  // is verified.
  EXPECT_EQ(*m, (Manifest{"0.109.0", "https://h/dl/z", "AB", 12, "2024-05-01", {"one", "two"}}));
  // Only the version and the address are required; the other fields keep their defaults.
  auto minimal = read_manifest(R"({"url":"u","version":"1"})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, (Manifest{"1", "u"}));
  auto missing = read_manifest(R"({"version":"1"})");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("missing field `url`"));
  // The size is unsigned, so a negative number makes the whole manifest unreadable instead of
  // wrapping to a huge size.
  EXPECT_FALSE(read_manifest(R"({"version":"1","url":"u","size":-1})"));
}

// ---- the check ----

class UpdateServerTest : public ::testing::Test {
 protected:
  // PUT /_test/dl/NAME: the file served at /dl/NAME with its length.
  void put_dl(FakeServer& server, std::string_view name, std::string_view bytes) {
    update_files::put_dl(server, name, bytes);
  }
  // A body served without a length.
  void script_chunked(FakeServer& server, std::string_view route, std::string_view text) {
    // The route includes the method, as in "GET /dl/x". The text is pasted into the JSON without
    // escaping, so it has to be free of quotes, backslashes and control characters, as filler()
    // text is.
    server.script(R"({"route":")" + std::string(route) + R"(","status":200,"body_text":")" +
                  std::string(text) + R"(","headers":{"Transfer-Encoding":"chunked"}})");
  }

  // Talks plain http to the local server. The executable need not exist for a download: its path
  // only decides where the staged file goes.
  Options plain() const {
    return Options{.allow_loopback_http = true, .executable = dir_.path() / "zarnu-client"};
  }
  // Trusts the test server's CA and leaves plain http forbidden, so these tests pass only over
  // TLS.
  Options secure(const FakeServer& server) const {
    return Options{.roots_pem = server.ca_pem(), .executable = dir_.path() / "zarnu-client"};
  }
  // The digest and size describe `bytes`, which need not be what the server sends; several tests
  // make them differ on purpose. Without with_size the size is 0, which stands for "not
  // announced".
  Manifest manifest_for(const FakeServer& server, std::string_view bytes, bool with_size = true) {
    return Manifest{.version = "0.109.0",
                    .url = server.base_url() + "/dl/zarnu-client",
                    .sha256 = sha256_hex(bytes),
                    .size = with_size ? bytes.size() : 0};
  }
  fs::path staged() const { return dir_.path() / "zarnu-client.update"; }

  TempDir dir_;
};

TEST_F(UpdateServerTest, CheckNotFoundIsNoUpdate) {
  FakeServer server;
  auto result = check(server.base_url(), plain());
  ASSERT_TRUE(result) << result.error();
  // Nothing was put at the address, so the server answers 404. That counts as "no update" and not
  // as an error.
  EXPECT_EQ(*result, std::nullopt);
  const auto requests = server.requests();
  // Exactly one request: a 404 is not tried again.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/dl/version.json");
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
}

TEST_F(UpdateServerTest, CheckBadStatusNamesTheAddress) {
  FakeServer server;
  server.script(R"({"route":"GET /dl/version.json","status":500,"body_text":"boom"})");
  // The extra slashes at the end of the base address are dropped, so the address in the error has
  // a single slash before "dl".
  auto result = check(server.base_url() + "//", plain());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "500 Internal Server Error from " + server.base_url() + "/dl/version.json");
}

TEST_F(UpdateServerTest, CheckGivesOnlyANewerManifest) {
  FakeServer server;
  put_dl(server, "version.json",
         R"({"version":"0.109.0","url":"https://h/dl/z","sha256":"ab","notes":["n"]})");
  auto newer = check(server.base_url(), plain());
  ASSERT_TRUE(newer) << newer.error();
  // There are two layers: the outer result tells whether the check worked, the inner optional
  // whether there is something newer. Hence the double dereference below.
  ASSERT_TRUE(*newer);
  EXPECT_EQ(**newer, (Manifest{"0.109.0", "https://h/dl/z", "ab", 0, "", {"n"}}));

  // Together with 0.109.0 above, these values pin the running version to at least 0.108.0 and
  // below 0.109.0. Raising the program's version means adjusting them.
  for (const char* version : {"0.108.0", "0.107.9", "banana"}) {
    put_dl(server, "version.json",
           std::string(R"({"version":")") + version + R"(","url":"https://h/dl/z"})");
    auto same = check(server.base_url(), plain());
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(*same, std::nullopt) << version;
  }

  const std::string bad = R"({"version":"0.109.0"})";
  put_dl(server, "version.json", bad);
  auto unreadable = check(server.base_url(), plain());
  ASSERT_FALSE(unreadable);
  // The reader's error is passed on unchanged, so the test takes the expected text from
  // read_manifest() itself.
  EXPECT_EQ(unreadable.error(), read_manifest(bad).error());
}

TEST_F(UpdateServerTest, CheckRefusesPlainHttpUnlessLoopbackIsAllowed) {
  FakeServer server;
  auto refused = check(server.base_url(), Options{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "updates come only over https: " + server.base_url() + "/dl/version.json");
  // The address is refused before any connection is made, so the server has seen nothing.
  EXPECT_TRUE(server.requests().empty());
  // Even with loopback allowed, http to another host is refused. The .invalid domain is reserved
  // and never resolves, so the test cannot reach a real server.
  auto remote = check("http://example.invalid", plain());
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error(), "updates come only over https: http://example.invalid/dl/version.json");
}

TEST_F(UpdateServerTest, CheckOverHttpsValidatesTheCertificate) {
  // The argument makes the server speak https with a certificate from its own CA.
  FakeServer server(true);
  put_dl(server, "version.json", R"({"version":"0.110.0","url":"https://h/dl/z"})");
  auto trusted = check(server.base_url(), secure(server));
  ASSERT_TRUE(trusted) << trusted.error();
  ASSERT_TRUE(*trusted);
  EXPECT_EQ((*trusted)->version, "0.110.0");

  // The built-in roots do not know the test CA.
  auto untrusted = check(server.base_url(), Options{});
  ASSERT_FALSE(untrusted);
  // Matches one word only, since the rest of the text comes from the TLS side.
  EXPECT_THAT(untrusted.error(), HasSubstr("certificate"));
}

// ---- the download ----

TEST_F(UpdateServerTest, DownloadReportsProgressAndStagesAnExecutableFile) {
  FakeServer server;
  const std::string exe = filler(1'048'581);  // 4 × 256 KiB and 5 bytes
  put_dl(server, "zarnu-client", exe);
  const auto events = run_download(manifest_for(server, exe), plain());

  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back(), (DownloadEvent{DownloadEvent::Staged{staged()}})) << failure_of(events);
  const auto progress = progress_of(events);
  // Every event but the last is a progress report, so no other kind can slip in unnoticed.
  EXPECT_EQ(progress.size(), events.size() - 1);
  EXPECT_GE(progress.size(), 2u);
  // Reports are at least one PROGRESS_STEP apart, so no more than four fit into this body. How
  // many really come depends on how the data arrives, so the test sets bounds and not an exact
  // number.
  EXPECT_LE(progress.size(), 4u);
  std::uint64_t last = 0;
  for (const auto& p : progress) {
    EXPECT_EQ(p.total, exe.size());
    EXPECT_GE(p.received, last + PROGRESS_STEP);
    EXPECT_LE(p.received, exe.size());
    last = p.received;
  }
  EXPECT_EQ(read_all(staged()), exe);
  EXPECT_EQ(fs::status(staged()).permissions(), fs::perms(0755));
  // The staged file stands alone: no temporary file is left, and this test never creates the
  // executable itself.
  EXPECT_THAT(names_in(dir_.path()), ElementsAre("zarnu-client.update"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/dl/zarnu-client");
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
}

TEST_F(UpdateServerTest, DownloadWithoutSizeOrLengthAndAnUpperCaseDigest) {
  FakeServer server;
  const std::string exe = filler(600'000);
  script_chunked(server, "GET /dl/zarnu-client", exe);
  auto manifest = manifest_for(server, exe, false);
  // The digest is compared after trimming white space and without regard to letter case.
  manifest.sha256 = "  " + upper(manifest.sha256) + "\n";
  const auto events = run_download(manifest, plain());
  ASSERT_EQ(events.back(), (DownloadEvent{DownloadEvent::Staged{staged()}})) << failure_of(events);
  const auto progress = progress_of(events);
  ASSERT_FALSE(progress.empty());
  // Neither the manifest nor the reply gives a size, so the total stays 0, meaning unknown.
  for (const auto& p : progress) EXPECT_EQ(p.total, 0u);
  EXPECT_EQ(read_all(staged()), exe);
}

TEST_F(UpdateServerTest, DownloadWithABadOrNoDigestIsNeverStaged) {
  FakeServer server;
  const std::string exe = filler(1000);
  put_dl(server, "zarnu-client", exe);
  auto bad = manifest_for(server, exe);
  // Changes the first digit to another valid hex digit, so the digest is well formed but wrong.
  bad.sha256[0] = bad.sha256[0] == '0' ? '1' : '0';
  // The failure is the only event, as 1000 bytes are too few for a progress report.
  EXPECT_EQ(run_download(bad, plain()),
            (std::vector<DownloadEvent>{{DownloadEvent::Failed{std::string(CHECKSUM_TEXT)}}}));
  auto none = manifest_for(server, exe);
  none.sha256 = " ";
  // A blank digest counts as a mismatch; a manifest cannot switch the check off by leaving it out.
  EXPECT_EQ(failure_of(run_download(none, plain())), CHECKSUM_TEXT);
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

TEST_F(UpdateServerTest, DownloadShorterThanTheSizeFails) {
  FakeServer server;
  const std::string exe = filler(5000);
  // Sent chunked, so the reply ends properly and gives no length. Only the size in the manifest
  // shows that a byte is missing, and that is reported ahead of the wrong checksum.
  script_chunked(server, "GET /dl/zarnu-client", exe.substr(0, 4999));
  EXPECT_EQ(failure_of(run_download(manifest_for(server, exe), plain())),
            "short download: 4999 of 5000 bytes");
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

TEST_F(UpdateServerTest, DownloadStopsAsSoonAsItPassesTheSize) {
  FakeServer server;
  const std::string body = filler(3'000'000);
  script_chunked(server, "GET /dl/zarnu-client", body);
  // The manifest describes the first 1000 bytes only, while the server sends 3,000,000.
  auto manifest = manifest_for(server, body.substr(0, 1000));
  const std::string text = failure_of(run_download(manifest, plain()));
  ASSERT_THAT(text, StartsWith("short download: "));
  // "short download: " is 16 characters long, so the number starts at index 16; stoull stops at
  // the space behind it.
  const std::uint64_t received = std::stoull(text.substr(16));
  EXPECT_GT(received, 1000u);
  // The download may overshoot by less than 256 KiB, so it ends before 263,144 bytes and most of
  // the body is never taken.
  EXPECT_LT(received, 1000u + 262'144u);
  EXPECT_THAT(text, ::testing::EndsWith(" of 1000 bytes"));
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

TEST_F(UpdateServerTest, DownloadHasAHardCap) {
  FakeServer server;
  Options options = plain();
  // A small limit stands in for the real one, so 400,000 bytes are enough to pass it.
  options.max_bytes = 100'000;
  const std::string cap_text = "the update is larger than the limit of 100000 bytes";

  // Nothing announced: stops once past the cap.
  const std::string body = filler(400'000);
  script_chunked(server, "GET /dl/zarnu-client", body);
  EXPECT_EQ(failure_of(run_download(manifest_for(server, body, false), options)), cap_text);

  // Announced by the reply: stops before the body.
  put_dl(server, "zarnu-client", body);
  const auto announced = run_download(manifest_for(server, body, false), options);
  // The whole list is compared: a progress report before the failure would mean that the body had
  // been read.
  EXPECT_EQ(announced, (std::vector<DownloadEvent>{{DownloadEvent::Failed{cap_text}}}));

  // Announced by the manifest: not even asked for.
  server.reset();
  // The reset before this clears the list of requests; otherwise the two downloads above would
  // still be in it and hide whether a new one was made.
  EXPECT_EQ(failure_of(run_download(manifest_for(server, body), options)), cap_text);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

TEST_F(UpdateServerTest, DownloadBadStatusNamesTheManifestAddress) {
  FakeServer server;
  const auto manifest = manifest_for(server, "x");
  // Nothing was put on the server, so it answers 404, and the download treats that as a failure,
  // unlike the check.
  EXPECT_EQ(failure_of(run_download(manifest, plain())), "404 Not Found from " + manifest.url);
}

TEST_F(UpdateServerTest, DownloadOnlyOverHttpsOrAllowedLoopback) {
  FakeServer server;
  put_dl(server, "zarnu-client", "x");
  auto manifest = manifest_for(server, "x");
  // These options lack the loopback permission, so even the local server is refused.
  EXPECT_EQ(failure_of(run_download(manifest, Options{.executable = dir_.path() / "zarnu-client"})),
            "updates come only over https: " + manifest.url);
  manifest.url = "http://example.invalid/dl/zarnu-client";
  EXPECT_EQ(failure_of(run_download(manifest, plain())),
            "updates come only over https: http://example.invalid/dl/zarnu-client");

  // A redirect is held to the same rule.
  server.script(
      R"({"route":"GET /dl/moved","status":302,"headers":{"Location":"http://example.invalid/z"}})");
  manifest.url = server.base_url() + "/dl/moved";
  // The first address is allowed, so this failure comes from the Location header. Its wording
  // differs from that for a refused manifest address.
  EXPECT_EQ(failure_of(run_download(manifest, plain())),
            "address not allowed: http://example.invalid/z");
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

TEST_F(UpdateServerTest, DownloadOverHttpsWithTheTestCa) {
  FakeServer server(true);
  const std::string exe = filler(300'000, 'b');
  put_dl(server, "zarnu-client", exe);
  const auto events = run_download(manifest_for(server, exe), secure(server));
  ASSERT_EQ(events.back(), (DownloadEvent{DownloadEvent::Staged{staged()}})) << failure_of(events);
  EXPECT_EQ(read_all(staged()), exe);
  // The built-in roots refuse the test server.
  const auto untrusted =
      run_download(manifest_for(server, exe), Options{.executable = dir_.path() / "zarnu-client"});
  EXPECT_THAT(failure_of(untrusted), HasSubstr("certificate"));
}

TEST_F(UpdateServerTest, DownloadThatCannotBeWrittenNamesThePath) {
  FakeServer server;
  put_dl(server, "zarnu-client", "abc");
  Options options = plain();
  // The folder "missing" is never created, and the staged file belongs beside the executable, so
  // opening it fails. The message has to name the ".update" path and not the executable.
  options.executable = dir_.path() / "missing" / "zarnu-client";
  EXPECT_EQ(failure_of(run_download(manifest_for(server, "abc"), options)),
            "cannot write " + (dir_.path() / "missing" / "zarnu-client.update").string() +
                ": No such file or directory");
}

TEST_F(UpdateServerTest, DownloadStopsWhenNobodyListens) {
  FakeServer server;
  const std::string exe = filler(1'000'000);
  put_dl(server, "zarnu-client", exe);
  DownloadQueue events(EVENT_QUEUE_CAPACITY);
  // The receiving end is closed before the start, as if the listener had gone away. The download
  // can run on this thread because no one has to empty the queue.
  events.close_receiving();
  download_and_stage(manifest_for(server, exe), events, plain());
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

// ---- swap and restart in this process (the end of the process replaced) ----

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_.path() / "zarnu-client";
    staged_ = dir_.path() / "zarnu-client.update";
    old_ = dir_.path() / "zarnu-client.old";
    record_ = dir_.path() / "record";
    // The probe is copied because the swap renames the executable and then starts what took its
    // place, which has to be a real program.
    fs::copy_file(PROBE, exe_);
    old_bytes_ = read_all(exe_);
    // The loader ignores bytes after the end of the program's image, so the new version still runs
    // while the two files can be told apart by content.
    new_bytes_ = old_bytes_ + "\nzarnu update probe, new version\n";
    write_all(staged_, new_bytes_, fs::perms(0755));
  }

  // The environment given here is the successor's, and the added variable tells the probe where to
  // write its record. The argument "two words" shows that arguments are handed on unsplit. The
  // hook holds `this`, so the options must not outlive the fixture.
  Options options(std::vector<std::string> env = {}) {
    env.push_back("ZARNU_PROBE_RECORD=" + record_.string());
    return Options{.executable = exe_,
                   .arguments = std::vector<std::string>{"--flag", "two words"},
                   .environment = std::move(env),
                   .end_process = [this](pid_t child) { successor_ = child; }};
  }

  // The successor's exit status.
  int reap() {
    // Call this only after a successful apply: while successor_ is -1, waitpid() would wait for
    // any child. The probe writes its record before it exits, so the record can be read
    // afterwards. The result is -1 if a signal ended the successor.
    int status = 0;
    EXPECT_EQ(::waitpid(successor_, &status, 0), successor_);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The old bytes are at the executable's path, the hook was not called, and no probe has run.
  void expect_untouched() {
    EXPECT_EQ(read_all(exe_), old_bytes_);
    EXPECT_EQ(successor_, -1);
    EXPECT_FALSE(fs::exists(record_));
  }

  TempDir dir_;
  fs::path exe_, staged_, old_, record_;
  std::string old_bytes_, new_bytes_;
  pid_t successor_ = -1;
};

TEST_F(ApplyTest, SwapsAndStartsTheSuccessorWithTheHandOver) {
  LogCapture log;
  // The environment passed in already holds both hand-over variables with stale values, as after
  // an earlier update, and one whose name merely begins the same way.
  auto applied = apply_and_restart(
      staged_, RejoinNote{{7}, {12}, false, true},
      options({"PATH=/usr/bin:/bin", "ZARNU_UPDATED_FROM=1", "ZARNU_REJOIN_VOICE=user=1,channel=1",
               "ZARNU_UPDATED_FROMX=kept"}));
  ASSERT_TRUE(applied) << applied.error();
  ASSERT_GT(successor_, 0);
  EXPECT_EQ(reap(), 0);

  // Two renames: the executable became ".old", and the staged file took its place.
  EXPECT_EQ(read_all(exe_), new_bytes_);
  EXPECT_EQ(read_all(old_), old_bytes_);
  EXPECT_FALSE(fs::exists(staged_));
  const auto record = read_record(record_);
  // The pid given to the hook is that of the probe itself, so it was started directly and not
  // through a shell.
  EXPECT_THAT(values(record, "pid"), ElementsAre(std::to_string(successor_)));
  EXPECT_THAT(values(record, "exe"), ElementsAre(exe_.string()));
  EXPECT_THAT(values(record, "arg"), ElementsAre(exe_.string(), "--flag", "two words"));
  // The stale value 1 is replaced and not joined by a second entry, and the new one is the pid of
  // the process being replaced, here the test itself.
  EXPECT_THAT(env_values(record, "ZARNU_UPDATED_FROM"), ElementsAre(std::to_string(::getpid())));
  EXPECT_THAT(env_values(record, "ZARNU_REJOIN_VOICE"), ElementsAre("user=7,channel=12,deafened"));
  EXPECT_THAT(env_values(record, "PATH"), ElementsAre("/usr/bin:/bin"));
  // Names are compared up to the "=", so a longer name with the same beginning passes through.
  EXPECT_THAT(env_values(record, "ZARNU_UPDATED_FROMX"), ElementsAre("kept"));
  EXPECT_EQ(log.count("INFO zarnu_client::update: update applied; restarting exe=" + exe_.string()),
            1u);
}

TEST_F(ApplyTest, WithoutANoteAnInheritedNoteIsRemoved) {
  ASSERT_TRUE(
      apply_and_restart(staged_, std::nullopt, options({"ZARNU_REJOIN_VOICE=user=1,channel=2"})));
  EXPECT_EQ(reap(), 0);
  const auto record = read_record(record_);
  // An old note left in place would make the successor act on a channel that no longer applies.
  EXPECT_TRUE(env_values(record, "ZARNU_REJOIN_VOICE").empty());
  EXPECT_EQ(env_values(record, "ZARNU_UPDATED_FROM").size(), 1u);
}

TEST_F(ApplyTest, RefusedMoveAsideTouchesNothing) {
  // A file cannot be renamed over a directory, so the first step fails before anything has moved.
  // This works whatever rights the test runs with.
  fs::create_directory(old_);
  write_all(old_ / "keep", "x");
  auto applied = apply_and_restart(staged_, std::nullopt, options());
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "cannot move the running exe aside: Is a directory");
  expect_untouched();
  EXPECT_EQ(read_all(staged_), new_bytes_);
  EXPECT_EQ(read_all(old_ / "keep"), "x");
}

TEST_F(ApplyTest, MissingUpdatePutsTheExecutableBack) {
  // Without the staged file the first rename still succeeds and the second fails, so the
  // executable has to be moved back from ".old".
  fs::remove(staged_);
  auto applied = apply_and_restart(staged_, std::nullopt, options());
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "cannot move the update into place: No such file or directory");
  expect_untouched();
  EXPECT_FALSE(fs::exists(old_));
}

TEST_F(ApplyTest, SuccessorThatDoesNotStartPutsBothFilesBack) {
  // The file may be executed but has no format the system knows, so both renames succeed and only
  // the start fails. Undoing has to return the update to its staged name and the old program to
  // its own.
  write_all(staged_, "not a program\n", fs::perms(0755));
  auto applied = apply_and_restart(staged_, std::nullopt, options());
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "new exe did not start: Exec format error");
  expect_untouched();
  EXPECT_EQ(read_all(staged_), "not a program\n");
  EXPECT_FALSE(fs::exists(old_));
}

// ---- end to end: a driver process updates a copy of the probe and ends ----

class UpdateEndToEnd : public UpdateServerTest {
 protected:
  void SetUp() override {
    // The successor outlives the driver; it becomes this process's child to be reaped.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    exe_ = dir_.path() / "zarnu-client";
    fs::copy_file(PROBE, exe_);
    old_bytes_ = read_all(exe_);
    // The new version: the probe with more bytes, enough for a few progress reports.
    new_bytes_ = old_bytes_ + "\nzarnu update probe, new version\n" + filler(700'000);
    ca_file_ = dir_.path() / "ca.pem";
    record_ = dir_.path() / "record";
    output_ = dir_.path() / "driver.log";
  }
  // The setting belongs to the whole process and not to the fixture, so it would otherwise carry
  // over into later tests.
  void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

  // Call this before drive(), which hands the CA file to the driver. The values go into the JSON
  // unescaped, which suits version numbers, addresses and hex digests.
  void publish(FakeServer& server, const Manifest& manifest) {
    write_all(ca_file_, server.ca_pem());
    std::string notes = R"({"version":")" + manifest.version + R"(","url":")" + manifest.url +
                        R"(","sha256":")" + manifest.sha256 + R"(","size":)" +
                        std::to_string(manifest.size) + "}";
    put_dl(server, "version.json", notes);
  }

  // Runs the driver to its end; its exit status.
  std::optional<int> drive(const FakeServer& server, std::string note) {
    // The order is the driver's command line: server, executable, CA file, note. A note of "-"
    // means none.
    args_ = {DRIVER, server.base_url(), exe_.string(), ca_file_.string(), std::move(note)};
    // The environment is built from scratch, with stale hand-over values that the update has to
    // replace. ASAN_OPTIONS is passed on so that sanitizer builds keep their settings.
    std::vector<std::string> env{"ZARNU_PROBE_RECORD=" + record_.string(),
                                 "ZARNU_UPDATED_FROM=999999", "ZARNU_REJOIN_VOICE=user=1,channel=1",
                                 "NO_COLOR=1"};
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
      env.push_back(std::string("ASAN_OPTIONS=") + asan);
    ChildProcess driver({.argv = args_, .env = env, .output_file = output_});
    // Kept because the ChildProcess is gone when this function returns, while the test still
    // compares the pid with what the successor was told.
    driver_pid_ = driver.pid();
    return driver.wait_exit(std::chrono::seconds(60));
  }

  std::string output() const { return read_all(output_); }

  fs::path exe_, ca_file_, record_, output_;
  std::string old_bytes_, new_bytes_;
  std::vector<std::string> args_;
  pid_t driver_pid_ = -1;
};

TEST_F(UpdateEndToEnd, DownloadsVerifiesSwapsAndRestarts) {
  FakeServer server(true);
  put_dl(server, "zarnu-client", new_bytes_);
  publish(server, manifest_for(server, new_bytes_));

  // The driver's own return values are 2, 3, 4 and 64, so 0 means that the update ended the
  // process after the hand-over.
  ASSERT_EQ(drive(server, "user=7,channel=12,deafened"), 0) << output();
  // The driver may end before the successor has written its record, hence the wait.
  ASSERT_TRUE(wait_for_file(record_, std::chrono::seconds(20))) << output();
  const auto record = read_record(record_);
  const auto pid = values(record, "pid");
  ASSERT_EQ(pid.size(), 1u);
  // The successor has passed to this process, so it can be waited for here; the files are checked
  // only once it has ended.
  int status = -1;
  ::waitpid(std::stoi(pid[0]), &status, 0);

  // The successor: the new file at the executable's path, the driver's arguments and
  // environment with the hand-over variables.
  EXPECT_THAT(values(record, "exe"), ElementsAre(exe_.string()));
  // The driver sets no arguments in its options, so the successor gets the driver's own command
  // line, with the executable's path in place of the driver's as the first entry.
  std::vector<std::string> args(args_.begin() + 1, args_.end());
  args.insert(args.begin(), exe_.string());
  EXPECT_EQ(values(record, "arg"), args);
  EXPECT_THAT(env_values(record, "ZARNU_UPDATED_FROM"), ElementsAre(std::to_string(driver_pid_)));
  EXPECT_THAT(env_values(record, "ZARNU_REJOIN_VOICE"), ElementsAre("user=7,channel=12,deafened"));
  EXPECT_THAT(env_values(record, "ZARNU_PROBE_RECORD"), ElementsAre(record_.string()));

  EXPECT_EQ(read_all(exe_), new_bytes_);
  EXPECT_EQ(read_all(dir_.path() / "zarnu-client.old"), old_bytes_);
  // The ".update" file has been moved away and the record's temporary name is gone as well.
  EXPECT_THAT(names_in(dir_.path()),
              ElementsAre("ca.pem", "driver.log", "record", "zarnu-client", "zarnu-client.old"));
  const std::string out = output();
  EXPECT_THAT(out,
              ::testing::ContainsRegex("progress [0-9]+ of " + std::to_string(new_bytes_.size())));
  EXPECT_THAT(out, HasSubstr("update applied; restarting exe=" + exe_.string()));
  // The driver prints this only if apply_and_restart() returns, which it must not do on success.
  EXPECT_THAT(out, ::testing::Not(HasSubstr("apply failed")));
}

TEST_F(UpdateEndToEnd, BadChecksumLeavesTheOldVersionRunning) {
  FakeServer server(true);
  put_dl(server, "zarnu-client", new_bytes_);
  auto manifest = manifest_for(server, new_bytes_);
  // A well-formed digest of the wrong file: the transfer itself succeeds and only the check of the
  // content can stop the update.
  manifest.sha256 = sha256_hex(old_bytes_);
  publish(server, manifest);
  ASSERT_EQ(drive(server, "-"), 4) << output();
  EXPECT_THAT(output(), HasSubstr("failed: checksum mismatch; the download was not applied"));
  EXPECT_EQ(read_all(exe_), old_bytes_);
  EXPECT_FALSE(fs::exists(record_));
  // No ".old" and no ".update": the swap was never begun, and the rejected download was not kept.
  EXPECT_THAT(names_in(dir_.path()), ElementsAre("ca.pem", "driver.log", "zarnu-client"));
}

TEST_F(UpdateEndToEnd, ShortDownloadLeavesTheOldVersionRunning) {
  FakeServer server(true);
  const std::string body = filler(20'000);
  // One byte short of the announced 20,000, in a reply that ends properly.
  script_chunked(server, "GET /dl/zarnu-client", body.substr(0, 19'999));
  publish(server, manifest_for(server, body));
  ASSERT_EQ(drive(server, "-"), 4) << output();
  EXPECT_THAT(output(), HasSubstr("failed: short download: 19999 of 20000 bytes"));
  EXPECT_EQ(read_all(exe_), old_bytes_);
  EXPECT_FALSE(fs::exists(record_));
  EXPECT_THAT(names_in(dir_.path()), ElementsAre("ca.pem", "driver.log", "zarnu-client"));
}

TEST_F(UpdateEndToEnd, FailedRenameLeavesTheOldVersionRunning) {
  FakeServer server(true);
  put_dl(server, "zarnu-client", new_bytes_);
  publish(server, manifest_for(server, new_bytes_));
  // The directory blocks the first rename, as in the ApplyTest case, but here after a real
  // download.
  fs::create_directory(dir_.path() / "zarnu-client.old");
  write_all(dir_.path() / "zarnu-client.old" / "keep", "x");
  // Status 3 shows that the driver got past the check and the download and was still running after
  // the failed swap.
  ASSERT_EQ(drive(server, "user=1,channel=2"), 3) << output();
  EXPECT_THAT(output(),
              HasSubstr("apply failed: cannot move the running exe aside: Is a directory"));
  EXPECT_EQ(read_all(exe_), old_bytes_);
  // The verified download stays at its staged path; only the swap has failed.
  EXPECT_EQ(read_all(dir_.path() / "zarnu-client.update"), new_bytes_);
  EXPECT_FALSE(fs::exists(record_));
}

}  // namespace
}  // namespace zarnu::update

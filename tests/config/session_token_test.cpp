/*
 * Checks how session tokens are kept in a credential store, under an entry made from user name and
 * server. The fixture hands a fake store to the store, load and delete functions and captures the
 * log at its most detailed level, so a test can compare three things: what came back, what the
 * store holds and what was logged. The functions under test report failure by an empty result or a
 * warning, never by a return code, which is why the log is checked so often.
 */
#include "config/session_token.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <platform/fake_credentials.hpp>

#include "log/log.hpp"

namespace cfg = zarnu::config;
namespace pc = platform::credentials;
using platform::Secret;
using Op = pc::FakeStore::Op;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A token cannot be handed to a log line at all.
static_assert(!std::is_constructible_v<zarnu::log::Field, std::string_view, Secret>);
// With such a conversion a token would fit wherever text is taken, so reading one has to go
// through expose().
static_assert(!std::is_convertible_v<Secret, std::string_view>);

namespace {

constexpr std::string_view SERVER = "https://chat.example.com";

// Every log line written during a test.
class TokenLogCapture final : public zarnu::log::Output {
 public:
  // Keeps a reference to the fixture's vector, which therefore has to outlive this output.
  explicit TokenLogCapture(std::vector<std::string>& lines) : lines_(lines) {}
  void write(std::string_view line) override {
    // The lock covers writers only. The tests read the lines without it, so nothing may be logging
    // on another thread while they look.
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }

 private:
  std::vector<std::string>& lines_;
  std::mutex mutex_;
};

class SessionToken : public ::testing::Test {
 protected:
  // At "trace" nothing is filtered out, so an empty lines_ means that no line was logged at any
  // level.
  void SetUp() override {
    std::vector<std::unique_ptr<zarnu::log::Output>> outputs;
    outputs.push_back(std::make_unique<TokenLogCapture>(lines_));
    zarnu::log::install(zarnu::log::Filter::parse("trace").value(), std::move(outputs));
  }
  // Replaces the capture while lines_ still exists, since logging after the fixture is gone would
  // otherwise write into a destroyed vector.
  void TearDown() override { zarnu::log::install(zarnu::log::Filter::parse("off").value(), {}); }

  // Call it with names short enough to give an entry, because the result is dereferenced right
  // after the check.
  pc::Entry entry(std::string_view user, std::string_view server = SERVER) {
    auto e = cfg::token_entry(server, user);
    EXPECT_TRUE(e.has_value());
    return *e;
  }
  // Looks into the fake directly, not through load_session_token. This look is not counted in
  // calls(), which the comparison of call counts further down relies on.
  std::optional<std::string> stored(std::string_view user, std::string_view server = SERVER) {
    const auto secret = store_.stored(entry(user, server));
    return secret ? std::optional<std::string>(secret->expose()) : std::nullopt;
  }
  std::optional<std::string> load(std::string_view user, std::string_view server = SERVER) {
    const auto token = cfg::load_session_token(store_, server, user);
    return token ? std::optional<std::string>(token->expose()) : std::nullopt;
  }

  std::vector<std::string> lines_;
  pc::FakeStore store_;
};

// User and server go in exactly as given: no trimming, no change of case, no cut slash. The target
// is the account, a dot and the service.
TEST_F(SessionToken, EntryIsUserAtServerInServiceZarnu) {
  const auto e = entry(" Alice ", "chat.example.com/");
  EXPECT_EQ(e.service(), "zarnu");
  EXPECT_EQ(e.account(), " Alice @chat.example.com/");
  EXPECT_EQ(e.target(), " Alice @chat.example.com/.zarnu");
}

TEST_F(SessionToken, AccountOfAtMost513Bytes) {
  // user name + "@" + server
  const std::string server(500, 's');
  // 500 + 1 + 12 is 513 and fits; one more byte in the user name makes 514 and gives no entry.
  EXPECT_TRUE(cfg::token_entry(server, std::string(12, 'u')));
  EXPECT_FALSE(cfg::token_entry(server, std::string(13, 'u')));
}

TEST_F(SessionToken, StoredTokenLoadsForTheSameAccountOnly) {
  cfg::store_session_token(store_, SERVER, "alice", Secret("tok-1"));
  EXPECT_EQ(load("alice"), "tok-1");
  EXPECT_EQ(load("Alice"), std::nullopt);
  EXPECT_EQ(load("alice", "https://other.example.com"), std::nullopt);
  EXPECT_EQ(load("bob"), std::nullopt);
}

TEST_F(SessionToken, StoringAgainKeepsOnlyTheSecondToken) {
  cfg::store_session_token(store_, SERVER, "alice", Secret("tok-1"));
  cfg::store_session_token(store_, SERVER, "alice", Secret("tok-2"));
  EXPECT_EQ(load("alice"), "tok-2");
  EXPECT_EQ(store_.size(), 1u);
}

TEST_F(SessionToken, DeleteRemovesOnlyThatAccount) {
  cfg::store_session_token(store_, SERVER, "alice", Secret("a"));
  cfg::store_session_token(store_, "https://other.example.com", "alice", Secret("b"));
  cfg::delete_session_token(store_, SERVER, "alice");
  EXPECT_EQ(load("alice"), std::nullopt);
  EXPECT_EQ(load("alice", "https://other.example.com"), "b");
  // Nothing left to delete: ignored.
  cfg::delete_session_token(store_, SERVER, "alice");
  // The load just before was a read, so a last call of Remove shows that the second delete did
  // reach the store and found nothing there.
  EXPECT_EQ(store_.calls().back().op, Op::Remove);
  EXPECT_THAT(lines_, IsEmpty());
}

// An ASCII character takes two bytes in UTF-16: 1280 of them make exactly 2560 bytes, 1281 make
// 2562.
TEST_F(SessionToken, TokenOfAtMost2560BytesAsUtf16) {
  cfg::store_session_token(store_, SERVER, "alice", Secret(std::string(1280, 't')));
  EXPECT_EQ(stored("alice"), std::string(1280, 't'));
  // Counted before the oversized token is tried, to show that its length is checked before the
  // store is called.
  const auto calls = store_.calls().size();

  EXPECT_THAT(lines_, IsEmpty());

  cfg::store_session_token(store_, SERVER, "bob", Secret(std::string(1281, 't')));
  EXPECT_EQ(stored("bob"), std::nullopt);
  EXPECT_EQ(store_.calls().size(), calls) << "the store was asked";
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_THAT(lines_[0],
              HasSubstr("WARN zarnu_client::config: could not store session token error="));
  // Any piece of the token in the message would show up as a run of this letter.
  EXPECT_THAT(lines_[0], Not(HasSubstr("tttt")));
  // A token refused does not replace the one stored.
  cfg::store_session_token(store_, SERVER, "alice", Secret(std::string(1281, 't')));
  EXPECT_EQ(stored("alice"), std::string(1280, 't'));
}

TEST_F(SessionToken, AccountTooLongNeverReachesTheStore) {
  // With the 24 bytes of SERVER and the "@" the account comes to 625 bytes, well over 513.
  // Storing, loading and deleting each log one warning.
  const std::string user(600, 'u');
  cfg::store_session_token(store_, SERVER, user, Secret("tok"));
  EXPECT_EQ(cfg::load_session_token(store_, SERVER, user), std::nullopt);
  cfg::delete_session_token(store_, SERVER, user);
  EXPECT_TRUE(store_.calls().empty());
  ASSERT_EQ(lines_.size(), 3u);
  for (const auto& line : lines_)
    EXPECT_THAT(line, HasSubstr("WARN zarnu_client::config: credential store unavailable error="));
}

TEST_F(SessionToken, StoreFailuresGiveNoneAndChangeNothing) {
  // Planted straight into the fake, so there is a value whose survival can be checked after each
  // failure.
  store_.plant(entry("alice"), Secret("old"));
  store_.fail(Op::Write, "no secret service");
  cfg::store_session_token(store_, SERVER, "alice", Secret("new-token"));
  EXPECT_EQ(stored("alice"), "old");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_THAT(lines_[0], HasSubstr("could not store session token error=no secret service"));
  EXPECT_THAT(lines_[0], Not(HasSubstr("new-token")));
  // Drops the warning about the failed write, so that the last check speaks for delete and load
  // alone.
  lines_.clear();

  store_.fail(Op::Remove, "no secret service");
  cfg::delete_session_token(store_, SERVER, "alice");
  EXPECT_EQ(stored("alice"), "old");

  store_.fail(Op::Read, "no secret service");
  EXPECT_EQ(load("alice"), std::nullopt);
  EXPECT_THAT(lines_, IsEmpty()) << "deleting and loading fail silently";
}

TEST_F(SessionToken, StoredTextThatIsNotUtf8LoadsAsNone) {
  // 0xC3 opens a two-byte UTF-8 sequence and the second byte is absent, so the text ends in the
  // middle of a character.
  store_.plant(entry("alice"), Secret("tok\xC3"));
  EXPECT_EQ(load("alice"), std::nullopt);
  EXPECT_THAT(lines_, IsEmpty());
}

}  // namespace

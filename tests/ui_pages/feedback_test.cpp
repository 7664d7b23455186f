// The Feedback page drawn headless: the header, the form's messages, the list's status
// lines, error and cards, and the vote buttons.
#include "ui/pages/feedback.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <thread>

#include "drawn.hpp"

namespace zarnu::ui::pages {
namespace {
namespace feedback_test {

using app::AppMsg;
using net::api::Feedback;
using net::api::FeedbackKind;
using net::api::FeedbackStatus;
using pagetest::Drawn;
using pagetest::only;
using pagetest::Path;
using pagetest::operator+;

// Passed to each Drawn as its size. Boxes come from the layout made for this size, so tests
// compare positions and widths within one page instead of hard-coding them.
constexpr toolkit::Size WINDOW{700, 900};

// column > [header > row > [titles, back], form card > column > [...], smooth > scrollable >
// list column].
const Path BACK = {0, 0, 1};
// Each path lists child indexes from the root, and operator+ appends to it: SEND becomes {1, 0, 3,
// 0}. The constants below build on FORM, so it has to be defined before them.
const Path FORM = {1, 0};
const Path BUG = FORM + Path{0, 0};
const Path IDEA = FORM + Path{0, 1};
const Path TITLE = FORM + Path{1};
const Path BODY = FORM + Path{2};
const Path SEND = FORM + Path{3, 0};
// This child is there only while the state holds a notice, so tests check it with exists().
const Path NOTICE = FORM + Path{4};
// The children of this column shift: a status line or an error takes index 0 and moves the cards
// down by one.
const Path LIST = {2, 0, 0};
// A card: container > row > [vote, details > [top row > [kind, title, status], meta, body]].
const Path VOTE = {0, 0};
// Relative to a card, not to the root. LIST + Path{0} + CARD_TITLE has 3 + 1 + 4 = 8 steps, within
// the 9 that Drawn::bounds accepts.
const Path CARD_TITLE = {0, 1, 0, 1};
const Path CARD_BODY = {0, 1, 2};

// Runs the body under a time zone on a fresh thread, then puts the zone back.
void in_zone(const char* zone, const std::function<void()>& body) {
  const char* before = std::getenv("TZ");
  // Copied into a string before setenv, since changing the variable may invalidate the pointer
  // getenv returned.
  const std::optional<std::string> saved =
      before ? std::optional<std::string>(before) : std::nullopt;
  setenv("TZ", zone, 1);
  tzset();
  // Joined at once, so the body has finished before the zone is put back. TZ belongs to the whole
  // process, so nothing else may depend on local time meanwhile.
  std::thread(body).join();
  // A variable that was not set is removed again instead of being left behind with some value.
  if (saved)
    setenv("TZ", saved->c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// Odd ids become Feature and even ids Bug. The vote count and date are the same for every item,
// and client_version keeps its default, so a test sets it when it needs one.
Feedback item(std::int64_t id, FeedbackStatus status, bool voted, std::string body = {}) {
  Feedback f;
  f.id = id;
  f.author = "anna";
  f.kind = id % 2 == 0 ? FeedbackKind::Bug : FeedbackKind::Feature;
  f.title = "Title " + std::to_string(id);
  f.body = std::move(body);
  f.status = status;
  f.votes = 3;
  f.voted = voted;
  f.created_at = 1'759'838'400'000;  // 2025-10-07 12:00 UTC
  return f;
}

TEST(FeedbackTexts, DateAndMetaLine) {
  in_zone("UTC", [] {
    EXPECT_EQ(feedback_date(1'759'838'400'000), "Oct 07");
    EXPECT_EQ(feedback_date(0), "Jan 01");
    // The division to seconds has to round down: -1 ms belongs to the last second of 1969, while
    // C++ integer division would give 0 and so Jan 01.
    EXPECT_EQ(feedback_date(-1), "Dec 31") << "a millisecond before the epoch";

    // With no client version the line ends after the date; once one is set, a third part with a
    // "v" in front follows.
    Feedback f = item(1, FeedbackStatus::Open, false);
    EXPECT_EQ(feedback_meta(f), "anna \u00B7 Oct 07");
    f.client_version = "0.107.2";
    EXPECT_EQ(feedback_meta(f), "anna \u00B7 Oct 07 \u00B7 v0.107.2");
  });
  // Taking off 43,200,000 ms (12 hours) gives midnight UTC on Oct 07, which is 17:00 on Oct 06 in
  // Los Angeles. The date must therefore come from local time, not UTC.
  in_zone("America/Los_Angeles",
          [] { EXPECT_EQ(feedback_date(1'759'838'400'000 - 43'200'000), "Oct 06"); });
}

// Holds the state a test edits and the page drawn from it. Messages are only collected, never
// applied to the state, so a test changes state_ itself and calls rebuild() to see the result.
class FeedbackTest : public ::testing::Test {
 protected:
  // Built on first use, so a test can fill state_ beforehand. Later calls return the same page,
  // even if state_ has changed since.
  Drawn& drawn() {
    if (!drawn_) drawn_.emplace(feedback_page(state_), WINDOW);
    return *drawn_;
  }
  void rebuild() { drawn().rebuild(feedback_page(state_)); }
  // The click gives the field focus, and Drawn::click also drains the message queue, so what is
  // returned comes from the typing alone.
  std::vector<AppMsg> type_into(const Path& field, const std::string& text) {
    drawn().click(field);
    drawn().sim().type(text);
    return drawn().sim().take_messages();
  }

  FeedbackState state_;
  std::optional<Drawn> drawn_;
};

TEST_F(FeedbackTest, HeaderAndFormMessages) {
  EXPECT_TRUE(only<AppMsg::FeedbackClosed>(drawn().click(BACK)));
  const auto bug = only<AppMsg::FeedbackKindPicked>(drawn().click(BUG));
  const auto idea = only<AppMsg::FeedbackKindPicked>(drawn().click(IDEA));
  ASSERT_TRUE(bug && idea);
  EXPECT_EQ(bug->kind, 0);
  EXPECT_EQ(idea->kind, 1);

  const auto title = only<AppMsg::FeedbackTitleEdited>(type_into(TITLE, "x"));
  ASSERT_TRUE(title);
  EXPECT_EQ(title->text, "x");
  // Relies on the title still having focus from type_into, which has already taken the edit
  // message; only() would fail if that were still queued.
  drawn().sim().key(toolkit::Key::Enter);
  EXPECT_TRUE(only<AppMsg::FeedbackSubmitted>(drawn().sim().take_messages()));

  const auto body = only<AppMsg::FeedbackBodyEdited>(type_into(BODY, "y"));
  ASSERT_TRUE(body);
  // The body reports an editor action, where the title reports its whole text.
  EXPECT_EQ(body->action, toolkit::EditorAction::replace(0, 0, "y"));

  EXPECT_TRUE(only<AppMsg::FeedbackSubmitted>(drawn().click(SEND)));
  EXPECT_FALSE(drawn().exists(NOTICE));
}

TEST_F(FeedbackTest, ThePickedKindIsTinted) {
  // The card's fill under the selected tint.
  const toolkit::Color tint = pagetest::blend(theme::ACCENT, 0.18f, theme::PANEL);
  // Looks only at a strip 2 pixels high just under the top edge, 6 pixels in from either side, so
  // the middle of the button does not count. On a button 80 wide that is 68 x 2 = 136 pixels, of
  // which more than 10 must match.
  const auto tinted = [&](const Path& button) {
    const toolkit::Rect r = drawn().bounds(button);
    return drawn().count(tint, toolkit::Rect{r.x + 6, r.y + 1, r.width - 12, 2}) > 10;
  };
  // Going through both kinds checks each button once tinted and once plain.
  for (FeedbackKind kind : {FeedbackKind::Bug, FeedbackKind::Feature}) {
    state_.kind = kind;
    rebuild();
    EXPECT_EQ(tinted(BUG), kind == FeedbackKind::Bug);
    EXPECT_EQ(tinted(IDEA), kind == FeedbackKind::Feature);
  }
}

TEST_F(FeedbackTest, WhileSendingOnlyEnterSends) {
  // Measured before the state changes, because the rebuild below replaces the idle button.
  const float idle_width = drawn().bounds(SEND).width;
  state_.sending = true;
  state_.title = "Crash";
  rebuild();
  EXPECT_GT(drawn().bounds(SEND).width, idle_width) << "\"Sending\u2026\" is wider than \"Send\"";
  EXPECT_TRUE(drawn().click(SEND).empty());
  // Puts the focus back in the title for the Enter key. The page still emits FeedbackSubmitted
  // here, so whoever handles it can receive one during a running send.
  drawn().click(TITLE);
  drawn().sim().key(toolkit::Key::Enter);
  EXPECT_TRUE(only<AppMsg::FeedbackSubmitted>(drawn().sim().take_messages()));
}

TEST_F(FeedbackTest, TheNoticeShowsInAccent) {
  state_.notice = "Thanks! It is on the list.";
  rebuild();
  ASSERT_TRUE(drawn().exists(NOTICE));
  EXPECT_GT(drawn().count_where(NOTICE, pagetest::greenish), 10);
}

TEST_F(FeedbackTest, StatusLines) {
  struct Case {
    bool loading, loaded;
    bool items;
    bool status_line;
  };
  const Case cases[] = {
      {false, false, false, false},  // nothing asked yet
      {true, false, false, true},    // "Loading…"
      {true, true, true, false},     // reloading keeps the items without a line
      {false, true, false, true},    // "Nothing filed yet. Be the first."
      {false, true, true, false},
  };
  for (const Case& c : cases) {
    state_.loading = c.loading;
    state_.loaded = c.loaded;
    state_.items.clear();
    if (c.items) state_.items.push_back(item(1, FeedbackStatus::Open, false));
    // A page of its own for each case, so no focus or layout carries over from the case before.
    Drawn page(feedback_page(state_), WINDOW);
    // The index one past the last child. With {true, false, false, true} it is 1: child 0 must
    // exist and child 1 must not.
    const std::size_t children = (c.status_line ? 1 : 0) + (c.items ? 1 : 0);
    // The test for 0 comes first because children is unsigned, and 0 - 1 would wrap to a huge
    // index.
    EXPECT_TRUE(children == 0 || page.exists(LIST + Path{children - 1}));
    EXPECT_FALSE(page.exists(LIST + Path{children}));
    if (c.items) {
      // The card is the last child. In both cases with items that is index 0, which shows that no
      // status line stands above it.
      const auto vote = only<AppMsg::FeedbackVote>(page.click(LIST + Path{children - 1} + VOTE));
      ASSERT_TRUE(vote);
      EXPECT_EQ(vote->id, 1);
    }
  }
}

TEST_F(FeedbackTest, TheListErrorStandsAboveTheItems) {
  state_.loaded = true;
  state_.items = {item(1, FeedbackStatus::Open, false), item(2, FeedbackStatus::Planned, false)};
  state_.list_error = "Vote failed: server busy (busy)";
  rebuild();
  // The error takes index 0, so the two cards sit at 1 and 2, and the vote at index 2 must carry
  // id 2.
  EXPECT_GT(drawn().count_where(LIST + Path{0}, pagetest::reddish), 10);
  EXPECT_TRUE(drawn().exists(LIST + Path{2}));
  const auto vote = only<AppMsg::FeedbackVote>(drawn().click(LIST + Path{2} + VOTE));
  ASSERT_TRUE(vote);
  EXPECT_EQ(vote->id, 2);
}

TEST_F(FeedbackTest, VoteButtonsAndCards) {
  state_.loaded = true;
  state_.items = {item(1, FeedbackStatus::Open, true, "It crashes on join."),
                  item(2, FeedbackStatus::Done, false)};
  rebuild();
  const Path voted = LIST + Path{0};
  const Path done = LIST + Path{1};
  // A vote of the user's own is filled.
  EXPECT_GT(drawn().count(theme::ACCENT, voted + VOTE), 100);
  EXPECT_EQ(drawn().count(theme::ACCENT, done + VOTE), 0);
  // Only an item with a body shows it; a done item's title is muted.
  EXPECT_TRUE(drawn().exists(voted + CARD_BODY));
  EXPECT_FALSE(drawn().exists(done + CARD_BODY));
  // Counts near-white pixels, the sum being at most 765: a grey of 210 gives 630 and counts, one
  // of 190 gives 570 and does not.
  const auto bright = [&](const Path& path) {
    return drawn().count_where(path, [](int r, int g, int b) { return r + g + b > 600; });
  };
  EXPECT_GT(bright(voted + CARD_TITLE), 5);
  EXPECT_EQ(bright(done + CARD_TITLE), 0);

  // While a vote runs no vote button acts.
  state_.vote_in_flight = 1;
  rebuild();
  // The vote in flight blocks both buttons, not just the one of item 1.
  EXPECT_TRUE(drawn().click(voted + VOTE).empty());
  EXPECT_TRUE(drawn().click(done + VOTE).empty());
}

}  // namespace feedback_test
}  // namespace
}  // namespace zarnu::ui::pages

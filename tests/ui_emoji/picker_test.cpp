// The emoji picker and the shortcode suggestions, driven headless.
#include "ui/emoji/picker.hpp"

#include <toolkit/render.hpp>
#include <toolkit/simulator.hpp>
#include <toolkit/task.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/session.hpp"
#include "ui/emoji/inputs.hpp"
#include "ui/theme/theme.hpp"

namespace zarnu::ui::emoji {
namespace {

namespace table = ::zarnu::emoji;
using app::AppMsg;
using toolkit::Point;
using toolkit::Rect;
using toolkit::Size;

// Builds the emoji picker and the shortcode suggestions from a session, clicks or types in them,
// and checks the messages they send. Layout paths locate a tab, a cell or a suggestion, whose
// centre is then clicked. The views only report: a click or key leaves the session as it was, so a
// test that wants another search or category sets it itself and builds the view again. Sizes are
// checked too, since the cell area grows by rows up to a fixed height and scrolls beyond it.
constexpr Size WINDOW{460, 420};

// Paths from the picker's root: the card's column, then input, tabs, cells.
constexpr std::size_t INPUT = 0;
constexpr std::size_t TABS = 1;
constexpr std::size_t CELLS = 2;

class PickerTest : public ::testing::Test {
 protected:
  app::Session session =
      app::Session::start(config::Config{}, "http://127.0.0.1:1", platform::Secret("tok"),
                          app::User{app::UserId{0}, "me"});

  // The view is built from the session as it is now, so fields must be set before this call; later
  // changes need rebuild().
  toolkit::Simulator<AppMsg> sim() {
    session.chat.emoji_picker_open = true;
    return toolkit::Simulator<AppMsg>(picker(picker_input(session)), WINDOW, 1, theme::theme());
  }
};

Point centre(Rect r) {
  return {r.x + r.width / 2, r.y + r.height / 2};
}

// Takes all waiting messages and keeps the picked emoji in order; messages of other kinds are lost
// to later calls.
std::vector<std::string> picked(toolkit::Simulator<AppMsg>& sim) {
  std::vector<std::string> out;
  for (const auto& m : sim.take_messages())
    if (const auto* p = m.get_if<AppMsg::EmojiPicked>()) out.push_back(p->text);
  return out;
}

std::vector<std::string> shortcodes(const std::vector<table::Emoji>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.emplace_back(e.shortcode);
  return out;
}

TEST(Cells, AreaHeightByRows) {
  EXPECT_EQ(cells_height(0), 0);
  EXPECT_EQ(cells_height(1), 36);
  EXPECT_EQ(cells_height(10), 36);
  // Rows are 36 px with 2 px between them, ten cells to a row: the 11th cell opens a second row, 2
  // * 36 + 2 = 74.
  EXPECT_EQ(cells_height(11), 74);
  EXPECT_EQ(cells_height(23), 112);  // 3 × 36 + 2 × 2
  EXPECT_EQ(cells_height(50), 188);
  // Six rows would need 226 px; the area stops at five rows, 5 * 36 + 4 * 2 = 188.
  EXPECT_EQ(cells_height(60), 188);
  EXPECT_EQ(cells_height(table::EMOJI_COUNT), 188);
}

TEST(Cells, CategoryWhileTheTrimmedSearchIsEmptyElseTheSearch) {
  const auto animals = cells("  \t", 3);
  ASSERT_EQ(animals.size(), 32u);
  EXPECT_EQ(animals.front().shortcode, "dog");
  EXPECT_EQ(animals.back().shortcode, "shark");
  EXPECT_EQ(cells("", 8).size(), 15u);
  // The spaces are trimmed, and category 5 plays no part once there is a search.
  EXPECT_EQ(shortcodes(cells(" thumbs ", 5)), (std::vector<std::string>{"thumbsup", "thumbsdown"}));
  EXPECT_EQ(cells("fa", 0).size(), 23u);
  EXPECT_TRUE(cells("nothing-like-this", 0).empty());
}

TEST_F(PickerTest, CellsOfTheCategoryTenToARowPickTheirEmoji) {
  session.chat.emoji_category = 2;  // Hearts: 19 entries, two rows
  auto s = sim();
  EXPECT_EQ(s.bounds_at({0, CELLS}).height, 74);
  // Below CELLS the path goes through the column of rows, then the row, then the cell.
  const Rect first = s.bounds_at({0, CELLS, 0, 0, 0});
  EXPECT_EQ(first.width, 36);
  EXPECT_EQ(first.height, 36);
  const Rect second = s.bounds_at({0, CELLS, 0, 0, 1});
  EXPECT_EQ(second.x - first.x, 38);  // 36 + 2 apart
  const Rect next_row = s.bounds_at({0, CELLS, 0, 1, 0});
  EXPECT_EQ(next_row.y - first.y, 38);
  EXPECT_EQ(next_row.x, first.x);
  const Rect last = s.bounds_at({0, CELLS, 0, 1, 8});  // the 19th, the second row's ninth

  s.click(centre(first));
  s.click(centre(last));
  // U+FE0F asks for the emoji form of U+2764 and is part of the text, so a bare heart would not
  // match.
  EXPECT_EQ(picked(s), (std::vector<std::string>{"\u2764\uFE0F", "💋"}));
}

TEST_F(PickerTest, ASearchWith23ResultsShowsRowsOf10And10And3In112Px) {
  session.chat.emoji_search = "fa";
  auto s = sim();
  EXPECT_EQ(s.bounds_at({0, CELLS}).height, 112);
  const auto results = table::search("fa");
  // The third row's third cell is the 23rd result.
  s.click(centre(s.bounds_at({0, CELLS, 0, 2, 2})));
  // Two full rows hold results 0 to 19, so the third cell of the third row is index 20 + 2 = 22.
  EXPECT_EQ(picked(s), std::vector<std::string>{std::string(results[22].emoji)});
}

TEST_F(PickerTest, ManyResultsScrollInAnAreaOf188Px) {
  session.chat.emoji_search = "a";
  // 60 results are six rows, at least 226 px, which makes sure the rows outgrow the area.
  ASSERT_GE(table::search("a").size(), 60u);
  auto s = sim();
  const Rect area = s.bounds_at({0, CELLS});
  EXPECT_EQ(area.height, 188);
  EXPECT_GT(s.bounds_at({0, CELLS, 0}).height, 188);  // the rows are taller: they scroll
}

TEST_F(PickerTest, EnterPicksTheFirstCell) {
  session.chat.emoji_category = 3;
  auto s = sim();
  // A key goes to the focused widget, so the input needs focus before Enter.
  s.apply(toolkit::Task<AppMsg>::focus("zarnu-emoji-search"));
  s.key(toolkit::Key::Enter);
  EXPECT_EQ(picked(s), std::vector<std::string>{"🐶"});

  session.chat.emoji_search = ":JOY";
  // Focus is not set again: it has to outlast the rebuild. The search ignores the leading colon
  // and the case, so ":JOY" still finds its emoji.
  s.rebuild(picker(picker_input(session)));
  s.key(toolkit::Key::Enter);
  EXPECT_EQ(picked(s), std::vector<std::string>{"😂"});
}

TEST_F(PickerTest, EnterWithoutResultsDoesNothingAndTheNoticeShows) {
  session.chat.emoji_search = "zzzz";
  auto s = sim();
  s.apply(toolkit::Task<AppMsg>::focus("zarnu-emoji-search"));
  s.key(toolkit::Key::Enter);
  EXPECT_TRUE(s.take_messages().empty());
  // In place of the cells: one line of 12 px text padded 8 px top and bottom.
  EXPECT_NEAR(s.bounds_at({0, CELLS}).height, 16 + 12 * 1.3, 1.0);
}

TEST_F(PickerTest, TypingReportsTheSearchText) {
  auto s = sim();
  s.apply(toolkit::Task<AppMsg>::focus("zarnu-emoji-search"));
  s.type("h");
  const auto messages = s.take_messages();
  ASSERT_EQ(messages.size(), 1u);
  const auto* edited = messages[0].get_if<AppMsg::EmojiSearchEdited>();
  ASSERT_NE(edited, nullptr);
  EXPECT_EQ(edited->text, "h");
}

TEST_F(PickerTest, NineTabsPickTheirCategory) {
  auto s = sim();
  std::vector<int> got;
  for (std::size_t i = 0; i < table::CATEGORY_COUNT; ++i) {
    s.click(centre(s.bounds_at({0, TABS, i})));
    for (const auto& m : s.take_messages())
      if (const auto* c = m.get_if<AppMsg::EmojiCategoryPicked>())
        got.push_back(c->category);
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

// The selected tab has the accent wash; a search of spaces keeps it, any other search
// deselects every tab.
TEST_F(PickerTest, TheTabOfTheCategoryIsSelectedOnlyWithoutASearch) {
  const auto washed = [&](const std::string& search, std::size_t tab) {
    session.chat.emoji_category = 4;
    session.chat.emoji_search = search;
    auto s = sim();
    s.move_to({1, WINDOW.height - 1});  // the pointer away from every tab
    const Rect r = s.bounds_at({0, TABS, tab});
    const auto image = s.render();
    // 3 px from the tab's left edge, to read the background and not the label in its middle.
    const auto px = image.at(static_cast<int>(r.x + 3), static_cast<int>(r.y + r.height / 2));
    const auto card = theme::PANEL;
    // Judges by green alone: a difference of more than 8 out of 255 from the plain card colour
    // counts as the wash.
    return std::abs(px[1] - static_cast<int>(std::lround(card.g * 255))) > 8;
  };
  EXPECT_TRUE(washed("", 4));
  EXPECT_FALSE(washed("", 3));
  EXPECT_TRUE(washed("   ", 4));
  EXPECT_FALSE(washed("s", 4));
}

TEST_F(PickerTest, NoSuggestionsWithoutAPartialOrResults) {
  // In turn: no colon at all twice, one letter only, no space before the colon, no result, a code
  // already closed, and a capital letter, which the picker's own search would accept.
  for (const std::string text : {"", "hi", "hi :s", "hi:sm", "hi :zzzq", ":smile:", "a :Sm"}) {
    session.chat.composer = text;
    EXPECT_FALSE(suggestions(session.chat.composer).has_value()) << text;
  }
}

TEST_F(PickerTest, SuggestionsShowTheFirstEightAndComplete) {
  session.chat.composer = "hi :he";
  const auto found = table::search("he");
  // With eight or fewer results the limit of eight would not be seen.
  ASSERT_GT(found.size(), 8u);
  const auto view = suggestions(session.chat.composer);
  ASSERT_TRUE(view.has_value());
  toolkit::Simulator<AppMsg> s(*view, WINDOW, 1, theme::theme());
  std::vector<std::string> completed;
  for (std::size_t k = 0; k < 8; ++k) {
    s.click(centre(s.bounds_at({0, k})));
    for (const auto& m : s.take_messages())
      if (const auto* c = m.get_if<AppMsg::EmojiCompleted>())
        completed.push_back(c->text);
  }
  std::vector<std::string> expected;
  for (std::size_t k = 0; k < 8; ++k) expected.emplace_back(found[k].emoji);
  EXPECT_EQ(completed, expected);
  // Eight items in a window this narrow wrap onto a second line 4 px below the first.
  const Rect a = s.bounds_at({0, 0});
  const Rect last = s.bounds_at({0, 7});
  EXPECT_GT(last.y, a.y);
}

TEST_F(PickerTest, FewerThanEightSuggestions) {
  // A colon at the very start counts too, without a space before it.
  session.chat.composer = ":thumbs";
  const auto view = suggestions(session.chat.composer);
  ASSERT_TRUE(view.has_value());
  toolkit::Simulator<AppMsg> s(*view, WINDOW, 1, theme::theme());
  s.click(centre(s.bounds_at({0, 1})));
  const auto messages = s.take_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].get<AppMsg::EmojiCompleted>().text, "👎");
}

}  // namespace
}  // namespace zarnu::ui::emoji

// The What's new page drawn headless: which entries are new, the line under the title, the
// "Earlier" label, the "NEW" badges and the colours of new and earlier entries.
#include "ui/pages/whats_new.hpp"

#include <gtest/gtest.h>

#include "drawn.hpp"

namespace zarnu::ui::pages {
namespace {
namespace whats_new_test {

using app::AppMsg;
using changelog::Entry;
using pagetest::Drawn;
using pagetest::only;
using pagetest::Path;
using pagetest::operator+;

constexpr toolkit::Size WINDOW{700, 1000};

// column > [header > row > [titles, back], scrollable > list column].
const Path BACK = {0, 0, 1};
const Path LIST = {1, 0};
// A card: container > column > [heading row > [version, badge or date, ...], bullets...].
const Path HEADING = {0, 0};
const Path BADGE = {0, 0, 1};
const Path FIRST_BULLET_MARK = {0, 1, 0};

const std::vector<Entry> ENTRIES = {
    {"0.108.0", "2026-12-01", {"Folded sidebar"}}, {"0.107.0", "", {"Banner"}},
    {"0.106.0", "2026-10-02", {"Feedback votes"}}, {"0.105.0", "2026-09-01", {"Profiles"}},
    {"0.104.0", "2026-08-01", {"Voice messages"}},
};

TEST(WhatsNewTexts, NewEntriesAndTheLineUnderTheTitle) {
  struct Case {
    std::string_view version, seen;
    bool fresh;
  };
  const Case cases[] = {
      {"0.108.0", "0.105.0", true},  {"0.105.0", "0.105.0", false},  {"0.104.0", "0.105.0", false},
      {"0.108.0", "v0.105.0", true}, {"0.108.0", "", false},         {"0.108.0", "soon", false},
      {"next", "0.105.0", false},    {"0.105.1", " 0.105.0 ", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_new_entry(c.version, c.seen), c.fresh) << c.version << " after " << c.seen;

  EXPECT_EQ(whats_new_subtitle(ENTRIES, ""), "You are on Zarnu 0.108.0. Everything so far:");
  EXPECT_EQ(whats_new_subtitle(ENTRIES, "not a version"),
            "You are on Zarnu 0.108.0. Everything so far:");
  EXPECT_EQ(whats_new_subtitle(ENTRIES, "0.108.0"),
            "You are on Zarnu 0.108.0. Nothing newer than what you had.");
  EXPECT_EQ(whats_new_subtitle({}, "0.100.0"),
            "You are on Zarnu 0.108.0. Nothing newer than what you had.");
  EXPECT_EQ(whats_new_subtitle(ENTRIES, "v0.105.0"),
            "You are on Zarnu 0.108.0 (updated from v0.105.0).");
}

TEST(WhatsNewPage, TheBackButtonCloses) {
  Drawn drawn(whats_new_page(ENTRIES, ""), WINDOW);
  EXPECT_TRUE(only<AppMsg::WhatsNewClosed>(drawn.click(BACK)));
}

TEST(WhatsNewPage, UpdatedFromAnOlderVersion) {
  Drawn drawn(whats_new_page(ENTRIES, "0.105.0"), WINDOW);
  // Three new cards, "Earlier", two earlier cards.
  const float label = drawn.bounds(LIST + Path{3}).height;
  EXPECT_GT(label, 0);
  EXPECT_LT(label, drawn.bounds(LIST + Path{4}).height) << "a line, not a card";
  EXPECT_TRUE(drawn.exists(LIST + Path{5}));
  EXPECT_FALSE(drawn.exists(LIST + Path{6}));

  for (std::size_t card : {0, 1, 2}) {
    EXPECT_GT(drawn.count(theme::ACCENT, LIST + Path{card} + BADGE), 50) << card;
    EXPECT_GT(drawn.count_where(LIST + Path{card} + FIRST_BULLET_MARK, pagetest::greenish), 2);
  }
  // Earlier cards: no badge (the date stands there) and muted marks.
  for (std::size_t card : {4, 5}) {
    EXPECT_EQ(drawn.count(theme::ACCENT, LIST + Path{card} + HEADING), 0) << card;
    EXPECT_EQ(drawn.count_where(LIST + Path{card} + FIRST_BULLET_MARK, pagetest::greenish), 0);
  }
}

TEST(WhatsNewPage, NothingNewMeansNoBadgeAndNoEarlierLabel) {
  for (std::string_view seen : {"", "0.108.0"}) {
    Drawn drawn(whats_new_page(ENTRIES, seen), WINDOW);
    // Five cards of the same kind, nothing between them.
    for (std::size_t card = 0; card < ENTRIES.size(); ++card)
      EXPECT_EQ(drawn.count(theme::ACCENT, LIST + Path{card} + HEADING), 0) << seen << card;
    EXPECT_FALSE(drawn.exists(LIST + Path{ENTRIES.size()}));
  }
}

TEST(WhatsNewPage, AnUnreadableVersionIsNeverNew) {
  const std::vector<Entry> entries = {{"0.108.0", "", {"a"}}, {"next", "", {"b"}}};
  Drawn drawn(whats_new_page(entries, "0.100.0"), WINDOW);
  EXPECT_GT(drawn.count(theme::ACCENT, LIST + Path{0} + BADGE), 50);
  // "Earlier" stands before the unreadable entry.
  EXPECT_TRUE(drawn.exists(LIST + Path{2}));
  EXPECT_EQ(drawn.count(theme::ACCENT, LIST + Path{2} + HEADING), 0);
}

TEST(WhatsNewPage, WithoutEntries) {
  Drawn drawn(whats_new_page({}, ""), WINDOW);
  EXPECT_TRUE(drawn.exists(LIST + Path{0}));
  EXPECT_FALSE(drawn.exists(LIST + Path{1}));
  EXPECT_LT(drawn.bounds(LIST + Path{0}).height, 30) << "one line of text";
}

}  // namespace whats_new_test
}  // namespace
}  // namespace zarnu::ui::pages

/*
 * Checks how UTF-16 text is divided into text and emoji stretches, with offsets and lengths
 * counted in UTF-16 units, not characters. Tables pair an input with the exact runs expected from
 * emoji_runs or emoji_clusters, and a last test walks the runs of a mixed string. The two
 * functions differ in what they return: emoji_runs describes the whole text and joins neighbouring
 * emoji, while emoji_clusters keeps neighbours apart and leaves the text out.
 */
#include "text/emoji_runs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace toolkit::text {
namespace {

struct Case {
  const char* name;
  std::u16string text;
  std::vector<EmojiRun> runs;
};

// Shorthands: a text run and an emoji run of `length` UTF-16 units at `start`.
EmojiRun T(int start, int length) {
  return {start, length, false};
}
EmojiRun E(int start, int length) {
  return {start, length, true};
}

// A selector or modifier can change the kind of the character before it, so similar inputs differ:
// U+00A9 alone is text, but with FE0F it becomes an emoji run of 2 units. Digits, # and * turn
// into emoji when U+20E3 follows, not through FE0F alone.
TEST(TextEmojiRuns, SplitsByCluster) {
  const std::vector<Case> cases = {
      {"empty", u"", {}},
      {"plain text", u"abc", {T(0, 3)}},
      {"emoji between letters", u"a\U0001F44Db", {T(0, 1), E(1, 2), T(3, 1)}},
      {"skin-tone modifier", u"\U0001F44D\U0001F3FD", {E(0, 4)}},
      {"lone skin-tone modifier", u"\U0001F3FD", {E(0, 2)}},
      {"text-default base with modifier", u"\u261D\U0001F3FD", {E(0, 3)}},
      {"ZWJ family", u"\U0001F468\u200D\U0001F469\u200D\U0001F467", {E(0, 8)}},
      {"ZWJ heart on fire", u"\u2764\uFE0F\u200D\U0001F525", {E(0, 5)}},
      {"text-default base joined to a pictograph", u"\u26F9\u200D\u2642", {E(0, 3)}},
      {"flag", u"\U0001F1E9\U0001F1EA", {E(0, 4)}},
      {"two flags merge", u"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", {E(0, 8)}},
      {"lone regional indicator", u"x\U0001F1E9", {T(0, 1), E(1, 2)}},
      {"keycap", u"1\uFE0F\u20E3", {E(0, 3)}},
      {"keycap without selector", u"#\u20E3", {E(0, 2)}},
      {"keycap star among text", u"a*\uFE0F\u20E3b", {T(0, 1), E(1, 3), T(4, 1)}},
      {"digit with selector only", u"1\uFE0F", {T(0, 2)}},
      {"digits", u"12#*", {T(0, 4)}},
      {"text-default symbol", u"\u00A9 \u2194", {T(0, 3)}},
      {"text-default symbol with FE0F", u"\u00A9\uFE0F", {E(0, 2)}},
      {"smiley with FE0E stays text", u"\u263A\uFE0E", {T(0, 2)}},
      {"smiley with FE0F", u"\u263A\uFE0F", {E(0, 2)}},
      {"emoji-default with FE0E", u"\u231A\uFE0E", {T(0, 2)}},
      {"emoji-default watch", u"\u231A", {E(0, 1)}},
      {"subdivision flag",
       u"\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F",
       {E(0, 14)}},
      {"combining mark stays text", u"e\u0301", {T(0, 2)}},
      {"emoji separated by spaces",
       u"\U0001F44D\U0001F3FD \U0001F1E9\U0001F1EA 1\uFE0F\u20E3",
       {E(0, 4), T(4, 1), E(5, 4), T(9, 1), E(10, 3)}},
      {"trailing ZWJ stays text", u"a\u200D", {T(0, 2)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(emoji_runs(c.text), c.runs) << c.name;
  }
}

// Two flags of 4 units give E(0, 4) and E(4, 4) here, where emoji_runs gives a single E(0, 8).
TEST(TextEmojiRuns, ClustersSplitEmojiRunsApart) {
  const std::vector<Case> cases = {
      {"plain text", u"abc", {}},
      {"two flags", u"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", {E(0, 4), E(4, 4)}},
      {"smileys back to back", u"a\U0001F600\U0001F600b", {E(1, 2), E(3, 2)}},
      {"sequences between text",
       u"\U0001F44D\U0001F3FD x 1\uFE0F\u20E3\u2764\uFE0F\u200D\U0001F525",
       {E(0, 4), E(7, 3), E(10, 5)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(emoji_clusters(c.text), c.runs) << c.name;
  }
}

// The runs must join without gaps or overlaps and alternate in kind. Here they start at 0, 3, 7,
// 14 and 16; the heart with FE0E is text and shares the last run with the exclamation mark.
TEST(TextEmojiRuns, RunsCoverTheText) {
  const std::u16string text = u"hi \U0001F44B\U0001F3FB there \u2764\uFE0F\u2764\uFE0E!";
  int next = 0;
  bool first = true;
  bool last_emoji = false;
  for (const EmojiRun& run : emoji_runs(text)) {
    EXPECT_EQ(run.start, next);
    EXPECT_GT(run.length, 0);
    if (!first) {
      EXPECT_NE(run.emoji, last_emoji);
    }
    next = run.start + run.length;
    first = false;
    last_emoji = run.emoji;
  }
  // The loop can't notice a missing tail, or no runs at all; the end of the last run must be 19,
  // the text's length.
  EXPECT_EQ(next, static_cast<int>(text.size()));
}

}  // namespace
}  // namespace toolkit::text

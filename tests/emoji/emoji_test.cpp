/*
 * Checks the emoji table and the text functions built on it: replacing and searching shortcodes,
 * completing a half-typed one, and deciding whether a text is jumbo. The table is pinned twice, by
 * positions and counts written out here and by ICU as an independent judge of the emoji strings.
 * The functions run on hand-picked texts first, and several tests then loop over the whole table.
 * Entries with joiners get extra care, because their spelling decides how many emoji is_jumbo
 * counts.
 */
#include "emoji/emoji.hpp"

#include "text/utf8.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zarnu::emoji {
namespace {

const Emoji& by_shortcode(std::string_view shortcode) {
  const auto it = std::find_if(EMOJIS.begin(), EMOJIS.end(),
                               [&](const Emoji& e) { return e.shortcode == shortcode; });
  if (it == EMOJIS.end()) throw std::runtime_error("no shortcode " + std::string(shortcode));
  return *it;
}

// sep goes between the pieces, not after the last: repeat("👍", 3, " ") gives "👍 👍 👍", and n = 0
// gives an empty string.
std::string repeat(std::string_view piece, std::size_t n, std::string_view sep = "") {
  std::string out;
  for (std::size_t k = 0; k < n; ++k) {
    if (k > 0) out.append(sep);
    out.append(piece);
  }
  return out;
}

// Callers pass the temporary that search() returns, so the views must refer to text that outlives
// list. An Emoji that owned its shortcode as a string would leave them dangling.
std::vector<std::string_view> shortcodes(const std::vector<Emoji>& list) {
  std::vector<std::string_view> out;
  for (const auto& e : list) out.push_back(e.shortcode);
  return out;
}

// The oracle: ICU's RGI_Emoji property of the whole string.
bool is_rgi_emoji(std::string_view utf8) {
  UErrorCode status = U_ZERO_ERROR;
  // UTF-16 never needs more units than UTF-8 has bytes, so this is ample: a four-byte emoji gets 4
  // * 2 + 2 = 10 units and uses two.
  std::u16string wide(utf8.size() * 2 + 2, u'\0');
  int32_t length = 0;
  u_strFromUTF8(reinterpret_cast<UChar*>(wide.data()), static_cast<int32_t>(wide.size()), &length,
                utf8.data(), static_cast<int32_t>(utf8.size()), &status);
  // Thrown rather than returned as false, since false counts as a rejected emoji in the tests
  // below.
  if (U_FAILURE(status)) throw std::runtime_error("invalid UTF-8");
  // Passes the converted length, not wide.size(): the zeros left at the end of the buffer would
  // otherwise be part of the string.
  return u_stringHasBinaryProperty(reinterpret_cast<const UChar*>(wide.data()), length,
                                   UCHAR_RGI_EMOJI);
}

// The two flags spelt without U+200D, as an earlier table had them.
std::string without_joiner(std::string_view emoji) {
  std::string out(emoji);
  const std::string_view zwj = "\u200D";
  // Searches from the start after each erase until none is left. U+200D takes three bytes, so the
  // rainbow flag shrinks from 14 bytes to 11; a text without a joiner comes back unchanged.
  for (std::size_t at; (at = out.find(zwj)) != std::string::npos;) out.erase(at, zwj.size());
  return out;
}

// ---- the table ----

TEST(EmojiTable, CategoriesStandTogetherInIndexOrderWithTheirCounts) {
  // Running sums of these give where the next category starts: 68, 100, 119 and so on up to 288,
  // the end of the table.
  const std::vector<std::size_t> counts = {68, 32, 19, 32, 32, 27, 32, 31, 15};
  std::vector<std::size_t> seen(CATEGORY_COUNT, 0);
  std::uint8_t last = 0;
  for (const auto& e : EMOJIS) {
    // ASSERT, not EXPECT: a category out of range would index past the end of seen below.
    ASSERT_LT(e.category, CATEGORY_COUNT);
    EXPECT_GE(e.category, last) << e.shortcode;
    last = e.category;
    ++seen[e.category];
  }
  EXPECT_EQ(seen, counts);
}

TEST(EmojiTable, EntriesAtTheCategoryBoundaries) {
  struct At {
    std::size_t pos;
    std::string_view emoji, shortcode;
  };
  // First and last entry of each category, in step with the counts above. An emoji added to one
  // category moves every later row, so both lists have to change together.
  const std::vector<At> expected = {
      {0, "😀", "grinning"},
      {67, "🤖", "robot"},
      {68, "👍", "thumbsup"},
      {99, "🙇", "bow"},
      {100, "\u2764\uFE0F", "heart"},
      {118, "💋", "kiss"},
      {119, "🐶", "dog"},
      {150, "🦈", "shark"},
      {151, "🍎", "apple"},
      {182, "🥂", "clinking_glasses"},
      {183, "🎮", "video_game"},
      {209, "🎬", "clapper"},
      {210, "🔥", "fire"},
      {241, "\U0001F5D1\uFE0F", "wastebasket"},
      {242, "✅", "white_check_mark"},
      {272, "🔊", "loud_sound"},
      {273, "🏁", "checkered_flag"},
      {287, "🇸🇪", "flag_se"},
  };
  for (const auto& at : expected) {
    EXPECT_EQ(EMOJIS[at.pos].emoji, at.emoji) << at.pos;
    EXPECT_EQ(EMOJIS[at.pos].shortcode, at.shortcode) << at.pos;
  }
}

TEST(EmojiTable, CategoryTabsAndNames) {
  // Rows stand in category index order and must cover all CATEGORY_COUNT, as expected[i] is not
  // bounds-checked. A tab need not be its category's first entry: food starts with 🍎 but shows 🍕.
  const std::vector<std::pair<std::string_view, std::string_view>> expected = {
      {"😀", "Smileys"},
      {"👍", "Hands and people"},
      {"\u2764\uFE0F", "Hearts"},
      {"🐶", "Animals"},
      {"🍕", "Food and drink"},
      {"🎮", "Games and activities"},
      {"💡", "Objects and nature"},
      {"✅", "Symbols"},
      {"🏁", "Flags"},
  };
  for (std::size_t i = 0; i < CATEGORY_COUNT; ++i) {
    EXPECT_EQ(CATEGORIES[i].tab, expected[i].first) << i;
    EXPECT_EQ(CATEGORIES[i].name, expected[i].second) << i;
  }
}

TEST(EmojiTable, NoEmojiAndNoShortcodeTwiceAndShortcodesAreNames) {
  std::set<std::string_view> emojis, codes;
  for (const auto& e : EMOJIS) {
    EXPECT_TRUE(emojis.insert(e.emoji).second) << e.shortcode;
    EXPECT_TRUE(codes.insert(e.shortcode).second) << e.shortcode;
    EXPECT_GE(e.shortcode.size(), 1u);
    EXPECT_LE(e.shortcode.size(), 30u);
    for (char c : e.shortcode)
      EXPECT_TRUE(is_name_char(static_cast<unsigned char>(c))) << e.shortcode;
  }
  for (const auto& a : ALIASES) EXPECT_FALSE(codes.contains(a.alias)) << a.alias;
}

TEST(EmojiTable, TheFlagsCarryTheirJoiners) {
  EXPECT_EQ(by_shortcode("rainbow_flag").emoji, "\U0001F3F3\uFE0F\u200D\U0001F308");
  EXPECT_EQ(by_shortcode("pirate_flag").emoji, "\U0001F3F4\u200D\u2620\uFE0F");
}

// ICU rejects exactly the two flags spelt without the joiner and accepts every entry of
// the table as built.
TEST(EmojiTable, EveryEntryIsRgiEmojiAndTheFlagsNeedTheirJoiner) {
  std::vector<std::string_view> rejected_as_written;
  for (const auto& e : EMOJIS) {
    EXPECT_TRUE(is_rgi_emoji(e.emoji)) << e.shortcode;
    // With no joiner to remove this repeats the check above, so an entry is listed just when
    // dropping U+200D makes ICU refuse it.
    if (!is_rgi_emoji(without_joiner(e.emoji))) rejected_as_written.push_back(e.shortcode);
  }
  EXPECT_EQ(rejected_as_written, (std::vector<std::string_view>{"rainbow_flag", "pirate_flag"}));
  for (const auto& c : CATEGORIES) EXPECT_TRUE(is_rgi_emoji(c.tab)) << c.name;
  for (const auto& a : ALIASES) EXPECT_TRUE(is_rgi_emoji(a.emoji)) << a.alias;
}

// ---- replace_shortcodes ----

TEST(ReplaceShortcodes, Examples) {
  struct Case {
    std::string_view in, out;
  };
  // Names are case-sensitive, and text that is no known shortcode stays as it is. A colon that
  // fails to close a name may open the next one: in ":nope:smile:" the second colon belongs to
  // ":smile:", which leaves ":nope" followed by 😄.
  const std::vector<Case> cases = {
      {":smile: and :Smile:", "😄 and :Smile:"},
      {":+1::thumbs_up:", "👍👍"},
      {":nope:smile:", ":nope😄"},
      {"::", "::"},
      {":", ":"},
      {":a", ":a"},
      {"no colon here", "no colon here"},
      {"", ""},
      {"a:smile:b", "a😄b"},
      {":smile::smile:", "😄😄"},
      {":::smile:::", "::😄::"},
      {":heart_red: :de: :uk:", "\u2764\uFE0F 🇩🇪 🇬🇧"},
      {":rainbow_flag:", "\U0001F3F3\uFE0F\u200D\U0001F308"},
      {":100: :1st_place_medal:", "💯 🥇"},
      {"time 10:30:45", "time 10:30:45"},
      {":smile :joy:", ":smile 😂"},
      {"ä:smile:ö", "ä😄ö"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_shortcodes(c.in), c.out) << c.in;
}

TEST(ReplaceShortcodes, LinksKeepTheirShortcodes) {
  EXPECT_EQ(replace_shortcodes("see https://example.com/:smile:/x then :smile:"),
            "see https://example.com/:smile:/x then 😄");
  EXPECT_EQ(replace_shortcodes(":joy: www.a.com/:joy: :joy:"), "😂 www.a.com/:joy: 😂");
}

TEST(ReplaceShortcodes, EveryShortcodeAndAlias) {
  for (const auto& e : EMOJIS)
    EXPECT_EQ(replace_shortcodes(":" + std::string(e.shortcode) + ":"), e.emoji) << e.shortcode;
  for (const auto& a : ALIASES)
    EXPECT_EQ(replace_shortcodes("x :" + std::string(a.alias) + ": y"),
              "x " + std::string(a.emoji) + " y")
        << a.alias;
}

// ---- search ----

TEST(Search, ThumbsUpIsNotFoundSinceAliasesAreNotSearched) {
  // The query turns into "thumbs_up", which is an alias of 👍 but is not contained in the shortcode
  // "thumbsup".
  EXPECT_TRUE(search("Thumbs Up").empty());
  EXPECT_EQ(shortcodes(search("thumbs")),
            (std::vector<std::string_view>{"thumbsup", "thumbsdown"}));
}

TEST(Search, ColonsAndCaseAreDropped) {
  EXPECT_EQ(search(":joy:"), search("joy"));
  EXPECT_EQ(search("  ::JOY: "), search("joy"));
  EXPECT_EQ(shortcodes(search("joy")), (std::vector<std::string_view>{"joy", "joystick"}));
}

TEST(Search, PrefixMatchesThenOtherMatchesEachInTableOrder) {
  EXPECT_EQ(shortcodes(search("ile")),
            (std::vector<std::string_view>{"smiley", "smile", "sweat_smile"}));
  // "heart" starts four shortcodes and is inside many more.
  const auto hearts = shortcodes(search("heart"));
  const std::vector<std::string_view> first = {"heart_eyes", "heart", "heartbeat", "heartpulse"};
  ASSERT_GT(hearts.size(), first.size());
  EXPECT_EQ(std::vector<std::string_view>(hearts.begin(), hearts.begin() + 4), first);
  EXPECT_EQ(hearts[4], "smiling_face_with_three_hearts");
  // A space becomes "_".
  EXPECT_EQ(shortcodes(search("ok h")), (std::vector<std::string_view>{"ok_hand"}));
  EXPECT_EQ(
      shortcodes(search("_place")),
      (std::vector<std::string_view>{"1st_place_medal", "2nd_place_medal", "3rd_place_medal"}));
}

TEST(Search, EmptyQueryListsTheWholeTable) {
  const auto all = search("");
  // The size has to be checked first: this form of std::equal reads as many entries from EMOJIS as
  // all holds.
  ASSERT_EQ(all.size(), EMOJI_COUNT);
  EXPECT_TRUE(std::equal(all.begin(), all.end(), EMOJIS.begin()));
  EXPECT_EQ(search(" :: ").size(), EMOJI_COUNT);
}

TEST(Search, NothingMatches) {
  EXPECT_TRUE(search("zzzz").empty());
  EXPECT_TRUE(search("😀").empty());
}

TEST(Search, EveryShortcodeFindsItsEntryOnce) {
  for (const auto& e : EMOJIS) {
    const auto found = search(e.shortcode);
    // A shortcode is both a prefix of itself and contained in itself, so an entry listed among the
    // prefix matches must be left out of the others.
    EXPECT_EQ(std::count(found.begin(), found.end(), e), 1) << e.shortcode;
  }
}

// ---- trailing_shortcode and complete ----

TEST(TrailingShortcode, Examples) {
  EXPECT_EQ(trailing_shortcode("hi :sm"), (Partial{"sm", 3}));
  EXPECT_EQ(trailing_shortcode(":sm"), (Partial{"sm", 0}));
  EXPECT_EQ(trailing_shortcode("a :b :+1"), (Partial{"+1", 5}));
  EXPECT_EQ(trailing_shortcode("x\n:thumbs"), (Partial{"thumbs", 2}));
  // U+3000 ideographic space and U+00A0 are Unicode white space.
  EXPECT_EQ(trailing_shortcode("x\u3000:sm"), (Partial{"sm", 4}));
  // Offsets count bytes up to the colon: "x" plus two bytes for U+00A0 gives 3, while the three
  // bytes of U+3000 above give 4.
  EXPECT_EQ(trailing_shortcode("x\u00A0:sm"), (Partial{"sm", 3}));
  // The colon must stand at the start or after white space, at least two name characters must
  // follow, upper case not among them, and they must run to the end of the text.
  EXPECT_EQ(trailing_shortcode("hi:sm"), std::nullopt);
  EXPECT_EQ(trailing_shortcode(":s"), std::nullopt);
  EXPECT_EQ(trailing_shortcode(":Sm"), std::nullopt);
  EXPECT_EQ(trailing_shortcode("hi :sm "), std::nullopt);
  EXPECT_EQ(trailing_shortcode(":smile:"), std::nullopt);
  EXPECT_EQ(trailing_shortcode("no colon"), std::nullopt);
  EXPECT_EQ(trailing_shortcode(""), std::nullopt);
  EXPECT_EQ(trailing_shortcode("ä:sm"), std::nullopt);
  EXPECT_EQ(trailing_shortcode(":sm:ab"), std::nullopt);
}

TEST(Complete, ReplacesThePartialAndKeepsOtherTexts) {
  EXPECT_EQ(complete("hi :sm", "😄"), "hi 😄");
  EXPECT_EQ(complete(":thu", "👍"), "👍");
  EXPECT_EQ(complete("hi:sm", "😄"), "hi:sm");
  EXPECT_EQ(complete("hi", "😄"), "hi");
  EXPECT_EQ(complete("a :smile: :jo", "😂"), "a :smile: 😂");
}

// ---- is_jumbo ----

TEST(IsJumbo, Examples) {
  const std::string thumbs = "👍";
  EXPECT_TRUE(is_jumbo(thumbs));
  EXPECT_TRUE(is_jumbo("  👍 👍\n"));
  EXPECT_FALSE(is_jumbo("👍 ok"));
  EXPECT_TRUE(is_jumbo(repeat(thumbs, 8)));
  EXPECT_FALSE(is_jumbo(repeat(thumbs, 9)));
  EXPECT_FALSE(is_jumbo(repeat(thumbs, 9, " ")));
  // A digit, # or * is an emoji only when U+20E3 closes the keycap; U+FE0F in between is optional
  // and not enough by itself.
  EXPECT_TRUE(is_jumbo("1\uFE0F\u20E3"));
  EXPECT_TRUE(is_jumbo("#\u20E3 *\uFE0F\u20E3"));
  EXPECT_FALSE(is_jumbo("1"));
  EXPECT_FALSE(is_jumbo("1\uFE0F"));
  EXPECT_FALSE(is_jumbo(""));
  EXPECT_FALSE(is_jumbo("   \t"));
  EXPECT_FALSE(is_jumbo("a"));
  EXPECT_FALSE(is_jumbo("\xF0\x9F"));  // cut UTF-8
}

TEST(IsJumbo, JoinedSequencesAndFlagsCountOnce) {
  // Family: man, woman, girl, boy joined by U+200D.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
  // Eight families hold 32 people, yet count as eight because the joiners bind each four into one.
  EXPECT_TRUE(is_jumbo(repeat(family, 8)));
  EXPECT_FALSE(is_jumbo(repeat(family, 9)));
  const std::string de = "🇩🇪";
  EXPECT_TRUE(is_jumbo(repeat(de, 8)));
  EXPECT_FALSE(is_jumbo(repeat(de, 9)));
  // A lone regional indicator counts as one emoji, three make two.
  EXPECT_TRUE(is_jumbo("\U0001F1E9"));
  EXPECT_TRUE(is_jumbo(repeat("\U0001F1E9", 15)));  // 8 emoji: 7 pairs and one
  // Eight pairs and one left over make 9.
  EXPECT_FALSE(is_jumbo(repeat("\U0001F1E9", 17)));
  // Skin tones and tags belong to their emoji: waving hand, medium skin tone; England.
  EXPECT_TRUE(is_jumbo(repeat("\U0001F44B\U0001F3FD", 8)));
  // A black flag, tag characters that spell "gbeng" and the cancel tag: seven code points that
  // count as one emoji.
  const std::string england =
      "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F";
  EXPECT_TRUE(is_jumbo(repeat(england, 8)));
  EXPECT_FALSE(is_jumbo(repeat(england, 9)));
}

TEST(IsJumbo, AJoinerMustJoinAnEmoji) {
  // The joiner needs an emoji right after it: the end of the text, a letter or a space makes the
  // whole text fail. The last check shows that the joined pair need not be a known sequence.
  EXPECT_FALSE(is_jumbo("👍\u200D"));
  EXPECT_FALSE(is_jumbo("👍\u200Da"));
  EXPECT_FALSE(is_jumbo("👍\u200D 👍"));
  EXPECT_FALSE(is_jumbo("\u200D"));
  EXPECT_TRUE(is_jumbo("👍\u200D👍"));
}

// Every entry is one emoji: eight of it are jumbo, nine are not.
TEST(IsJumbo, EveryEntryCountsOnce) {
  for (const auto& e : EMOJIS) {
    EXPECT_TRUE(is_jumbo(e.emoji)) << e.shortcode;
    EXPECT_TRUE(is_jumbo(repeat(e.emoji, 8))) << e.shortcode;
    EXPECT_FALSE(is_jumbo(repeat(e.emoji, 9))) << e.shortcode;
    EXPECT_FALSE(is_jumbo(repeat(e.emoji, 9, " "))) << e.shortcode;
  }
}

// Spelt without the joiner, the two flags counted two emoji each.
TEST(IsJumbo, TheFlagsWithoutJoinerWouldCountTwice) {
  for (std::string_view code : {"rainbow_flag", "pirate_flag"}) {
    const std::string as_written = without_joiner(by_shortcode(code).emoji);
    // Each flag falls apart into two emoji, so four make 8 and still fit while five make 10. With
    // the joiner five count as 5.
    EXPECT_TRUE(is_jumbo(repeat(as_written, 4))) << code;
    EXPECT_FALSE(is_jumbo(repeat(as_written, 5))) << code;
    EXPECT_TRUE(is_jumbo(repeat(by_shortcode(code).emoji, 5))) << code;
  }
}

TEST(IsEmojiBase, TheListedPointsAndRanges) {
  for (char32_t cp :
       {0x00A9, 0x00AE, 0x203C, 0x2049, 0x2122, 0x2139, 0x2328,  0x23CF, 0x24C2, 0x25B6, 0x25C0,
        0x2B50, 0x2B55, 0x3030, 0x303D, 0x3297, 0x3299, 0x231A,  0x231B, 0x25AA, 0x25AB, 0x2934,
        0x2935, 0x2194, 0x2199, 0x21A9, 0x21AA, 0x23E9, 0x23F3,  0x23F8, 0x23FA, 0x25FB, 0x25FE,
        0x2600, 0x27BF, 0x2B05, 0x2B07, 0x2B1B, 0x2B1C, 0x1F000, 0x1FAFF})
    EXPECT_TRUE(is_emoji_base(cp)) << std::hex << static_cast<unsigned>(cp);
  // Mostly the neighbours just outside the ranges above, such as 0x2193 and 0x219A around 0x2194
  // to 0x2199. The joiner, U+FE0F, U+20E3 and # take part in sequences but are no emoji base.
  for (char32_t cp :
       {0x00A8, 0x00AA, 0x2193, 0x219A,  0x2329,  0x23F4, 0x23F7, 0x25FA, 0x25FF, 0x25FF,
        0x27C0, 0x2B08, 0x2B1D, 0x1EFFF, 0x1FB00, 0x0041, 0x0023, 0x200D, 0xFE0F, 0x20E3})
    EXPECT_FALSE(is_emoji_base(cp)) << std::hex << static_cast<unsigned>(cp);
  for (const auto& e : EMOJIS) {
    const char32_t first = text::decode_utf8(e.emoji, 0).value().cp;
    EXPECT_TRUE(is_emoji_base(first) || (first >= 0x1F1E6 && first <= 0x1F1FF)) << e.shortcode;
  }
}

}  // namespace
}  // namespace zarnu::emoji

/*
 * Checks the path from changelog text to the list of entries newer than a given version. Text is
 * parsed into entries in text order, newer_than filters such a list against a reference version,
 * and the version helpers underneath are tested on their own. The embedded changelog is also
 * compared with the version being built, so the two have to be changed together.
 */
#include "changelog/changelog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "update/version.hpp"

namespace zarnu::changelog {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in Entry's own
// namespace; inside the unnamed namespace below it would not be found.
void PrintTo(const Entry& e, std::ostream* os) {
  *os << "{" << testing::PrintToString(e.version) << ", " << testing::PrintToString(e.date) << ", "
      << testing::PrintToString(e.bullets) << "}";
}

namespace {

using Bullets = std::vector<std::string>;

struct ParseCase {
  std::string_view name;
  std::string_view text;
  std::vector<Entry> entries;
};

// The first word after "## " is the version, and the last word is the date only if it has the form
// 2026-10-16; otherwise the date stays empty. Continuation lines are joined with one space after
// whatever the bullet already holds, so "more words " followed by "and more" ends up with two
// spaces between them.
const std::vector<ParseCase> PARSE_CASES = {
    {"head with version and date",
     "## 0.108.0 — 2026-10-16\n- One.\n",
     {{"0.108.0", "2026-10-16", {"One."}}}},
    {"leading v characters removed, date kept",
     "## vv1.5.0 — 2026-01-02",
     {{"1.5.0", "2026-01-02", {}}}},
    {"upper-case V kept", "## V1.5.0", {{"V1.5.0", "", {}}}},
    {"version alone has no date", "## 1.5.0", {{"1.5.0", "", {}}}},
    {"date without leading zeros is no date", "## 1.5.0 — 2026-1-2", {{"1.5.0", "", {}}}},
    {"date in parentheses is no date", "## 1.5.0 (2026-10-16)", {{"1.5.0", "", {}}}},
    {"only the last word is a date", "## 1.5.0 2026-10-16 final", {{"1.5.0", "", {}}}},
    {"white space runs and Unicode spaces separate words",
     "## 1.5.0\t \xE2\x80\x83 2026-10-16  ",
     {{"1.5.0", "2026-10-16", {}}}},
    {"empty head", "## ", {{"", "", {}}}},
    {"head needs the space and no indent", "##1.0\n ## 2.0\n### 3.0\n## 4.0", {{"4.0", "", {}}}},
    {"lines before the first head, title included, are ignored",
     "# Zarnu changelog\n- not a note\n  continued\n\n## 1.0\n- Note.",
     {{"1.0", "", {"Note."}}}},
    {"third-level heading ignored, bullets stay with the entry",
     "## 1.0\n- A.\n### Fixes\n- B.",
     {{"1.0", "", {"A.", "B."}}}},
    {"star bullets, indented bullets, trimmed text",
     "## 1.0\n*  Star. \n  - Indented.\n\t- Tab indented.",
     {{"1.0", "", {"Star.", "Indented.", "Tab indented."}}}},
    {"dash without space is ignored", "## 1.0\n-Text\n-", {{"1.0", "", {}}}},
    {"dash and spaces only is an empty bullet", "## 1.0\n-    \n- ", {{"1.0", "", {"", ""}}}},
    {"continuation joins with one space, keeps trailing space",
     "## 1.0\n- First part\n     more words \n  and more",
     {{"1.0", "", {"First part more words  and more"}}}},
    {"continuation directly after a head is dropped",
     "## 1.0\n  orphan words\n- A.",
     {{"1.0", "", {"A."}}}},
    {"tab-indented or unindented text is not a continuation",
     "## 1.0\n- A.\n\tnot joined\nplain text",
     {{"1.0", "", {"A."}}}},
    {"blank line ends the bullet, a later space line still continues it",
     "## 1.0\n- A.\n\n   b",
     {{"1.0", "", {"A. b"}}}},
    {"carriage returns before line feeds dropped",
     "## 1.0 — 2026-10-16\r\n- A.\r\n  b\r\n## 0.9\r\n",
     {{"1.0", "2026-10-16", {"A. b"}}, {"0.9", "", {}}}},
    {"sections in text order",
     "## 0.108.0\n- New.\n\n## 0.107.0\n- Old.\n",
     {{"0.108.0", "", {"New."}}, {"0.107.0", "", {"Old."}}}},
    {"invalid UTF-8 is kept as bytes", "## 1.0\xFF\n- a\xFF ", {{"1.0\xFF", "", {"a\xFF"}}}},
    {"empty text", "", {}},
};

TEST(Changelog, ParsesTheTable) {
  for (const auto& c : PARSE_CASES) {
    EXPECT_EQ(parse(c.text), c.entries) << c.name;
  }
}

TEST(Changelog, EmbeddedTextStartsWithTheRunningVersion) {
  // A version bump without a matching top entry fails here. The parser leaves the date empty when
  // its form is wrong, so the length of 10 also proves that a date was recognised.
  auto all = entries();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().version, ZARNU_VERSION);
  EXPECT_EQ(all.front().date.size(), 10u);
  EXPECT_FALSE(all.front().bullets.empty());
}

std::vector<std::string> versions(const std::vector<Entry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.version);
  return out;
}

TEST(Changelog, NewerThan) {
  const std::vector<Entry> list = {
      {"0.108.0", "", {}}, {"0.107.0", "", {}}, {"0.106.0", "", {}}, {"0.105.0", "", {}}};
  using V = std::vector<std::string>;
  EXPECT_EQ(versions(newer_than(list, "0.106.0")), (V{"0.108.0", "0.107.0"}));
  // An empty or unreadable reference filters nothing, so the whole list comes back.
  EXPECT_EQ(versions(newer_than(list, "")), (V{"0.108.0", "0.107.0", "0.106.0", "0.105.0"}));
  EXPECT_EQ(versions(newer_than(list, "banana")), versions(list));
  EXPECT_EQ(versions(newer_than(list, "0.108.0")), V{});

  // With a readable reference, entries whose own version cannot be read are dropped: "next" and ""
  // vanish and 1.0 stays. With an unreadable reference they are kept like the rest.
  const std::vector<Entry> odd = {{"next", "", {}}, {"1.0", "", {}}, {"", "", {}}};
  EXPECT_EQ(versions(newer_than(odd, "0.9")), V{"1.0"});
  EXPECT_EQ(versions(newer_than(odd, "")), versions(odd));
}

struct VersionCase {
  std::string_view text;
  std::optional<update::Version> version;
};

TEST(ChangelogVersion, ParsesTheTable) {
  using update::Version;
  // Missing parts count as zero and whatever follows the third number is ignored. The largest
  // accepted number is 2^64 - 1; one more overflows and refuses the whole text. Only a lower-case
  // v is stripped, and empty parts or signs are refused.
  const std::vector<VersionCase> cases = {
      {"vv1.2", Version{1, 2, 0}},
      {" 1.2 ", Version{1, 2, 0}},
      {"1", Version{1, 0, 0}},
      {"1.2.3-rc.1", Version{1, 2, 3}},
      {"1.2.3+7", Version{1, 2, 3}},
      {"1.2.3.4", Version{1, 2, 3}},
      {"0.108.0", Version{0, 108, 0}},
      {"18446744073709551615.0", Version{18446744073709551615u, 0, 0}},
      {"V1.2", std::nullopt},
      {"-1.0", std::nullopt},
      {"", std::nullopt},
      {"1.x", std::nullopt},
      {"1..2", std::nullopt},
      {"1.", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"1.+2", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update::parse_version(c.text), c.version) << c.text;
  }
}

TEST(ChangelogVersion, IsNewer) {
  EXPECT_TRUE(update::is_newer("0.109.0", "0.108.0"));
  EXPECT_FALSE(update::is_newer("0.108.0", "0.108.0"));
  // The fourth part is dropped in parsing, so both sides are 0.108.0 and neither is newer.
  EXPECT_FALSE(update::is_newer("0.108.0.9", "0.108.0"));
  EXPECT_TRUE(update::is_newer("1", "0.108.0"));
  // An unreadable version on either side gives false, unlike newer_than, which returns everything
  // for an unreadable reference.
  EXPECT_FALSE(update::is_newer("banana", "0.108.0"));
  EXPECT_FALSE(update::is_newer("0.109.0", "banana"));
}

}  // namespace
}  // namespace zarnu::changelog

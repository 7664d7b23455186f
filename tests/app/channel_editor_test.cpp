// The channel-name box's record: the name lookup, the checks of a submitted name and
// their texts, and the busy state while a save runs.
#include "app/channel_editor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarnu::app {
namespace {
namespace channel_editor_test {

using Submit = ChannelEditor::Submit;

// GONE is in no list below and stands for a channel that was deleted while its rename box was
// open.
constexpr ChannelId LOUNGE{10};
constexpr ChannelId GENERAL{20};
constexpr ChannelId CAFE{21};
constexpr ChannelId GONE{99};

// The tests refer to these by index and compare addresses, so the order matters. The accented name
// is there for the case-folding and clash checks.
const std::vector<Channel> CHANNELS = {
    {LOUNGE, "lounge", ChannelKind::Voice, 0},
    {GENERAL, "general", ChannelKind::Text, 1},
    {CAFE, "Caf\u00E9", ChannelKind::Text, 2},
};

// The lookup returns a pointer into the list it was given, or null. Comparing addresses proves
// which entry was found, not merely one that looks equal.
TEST(FindChannelByName, AsciiLettersWithoutCaseEverythingElseExactly) {
  EXPECT_EQ(find_channel_by_name(CHANNELS, "GENERAL"), &CHANNELS[1]);
  EXPECT_EQ(find_channel_by_name(CHANNELS, "caf\u00E9"), &CHANNELS[2]);
  // É is not é: only ASCII letters fold.
  EXPECT_EQ(find_channel_by_name(CHANNELS, "CAF\u00C9"), nullptr);
  // The lookup does not trim; a name has to be trimmed before it gets here, as `submit` does.
  EXPECT_EQ(find_channel_by_name(CHANNELS, "general "), nullptr);
  // The optional third argument is an id to leave out. "General" matches only GENERAL, so skipping
  // that one leaves nothing, while "lounge" on the next line is still found.
  EXPECT_EQ(find_channel_by_name(CHANNELS, "General", GENERAL), nullptr);
  EXPECT_EQ(find_channel_by_name(CHANNELS, "lounge", GENERAL), &CHANNELS[0]);

  // The first in directory order wins.
  const std::vector<Channel> twins = {{CAFE, "a", ChannelKind::Text, 0},
                                      {GENERAL, "A", ChannelKind::Text, 1}};
  // Both names fold to "a". Without a skipped id the entry at index 0 is returned; with CAFE
  // skipped the search goes on to index 1.
  EXPECT_EQ(find_channel_by_name(twins, "a"), &twins[0]);
  EXPECT_EQ(find_channel_by_name(twins, "a", CAFE), &twins[1]);
}

// Runs `submit` on a fresh box for each row and checks the result, the error, the busy flag and
// the text. The order of the checks shows in the rows with two problems: a rename of GONE with an
// empty name says the channel is gone, not that a name is missing, so the channel is looked up
// before the name is judged.
TEST(ChannelEditorSubmit, ChecksInOrder) {
  // 32 characters but 64 bytes in UTF-8, two for each é. A limit counted in bytes would refuse it.
  const std::string accented32 = [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "\u00E9";
    return s;
  }();
  // An empty `error` means that none is expected after the submit, except for `Unchanged`, which
  // the loop handles separately. Some literals are split after a hex escape because a following
  // "b" would be read as another hex digit: "\x7Fb" is one escape, not two characters.
  const struct {
    ChannelEditor::Mode mode;
    std::string text;
    Submit expected;
    std::optional<std::string> error;
  } cases[] = {
      // Trimmed before anything else.
      {ChannelEditor::Create{ChannelKind::Text},
       "  memes \t",
       {Submit::Create{"memes", ChannelKind::Text}},
       {}},
      {ChannelEditor::Create{ChannelKind::Voice},
       "radio",
       {Submit::Create{"radio", ChannelKind::Voice}},
       {}},
      {ChannelEditor::Create{ChannelKind::Text}, " \n ", {Submit::Refused{}}, "Type a name first."},
      // 32 characters pass, 33 do not; characters, not bytes.
      {ChannelEditor::Create{ChannelKind::Text},
       std::string(32, 'x'),
       {Submit::Create{std::string(32, 'x'), ChannelKind::Text}},
       {}},
      {ChannelEditor::Create{ChannelKind::Text},
       accented32,
       {Submit::Create{accented32, ChannelKind::Text}},
       {}},
      {ChannelEditor::Create{ChannelKind::Text},
       std::string(33, 'x'),
       {Submit::Refused{}},
       "Names can be at most 32 characters."},
      {ChannelEditor::Create{ChannelKind::Text},
       accented32 + "e",
       {Submit::Refused{}},
       "Names can be at most 32 characters."},
      // Control characters: below 32 and 127..159.
      {ChannelEditor::Create{ChannelKind::Text},
       "a\tb",
       {Submit::Refused{}},
       "That name has characters a channel name cannot have."},
      {ChannelEditor::Create{ChannelKind::Text},
       "a\nb",
       {Submit::Refused{}},
       "That name has characters a channel name cannot have."},
      {ChannelEditor::Create{ChannelKind::Text},
       "a\x7F"
       "b",
       {Submit::Refused{}},
       "That name has characters a channel name cannot have."},
      {ChannelEditor::Create{ChannelKind::Text},
       "a\u009Fb",
       {Submit::Refused{}},
       "That name has characters a channel name cannot have."},
      {ChannelEditor::Create{ChannelKind::Text},
       "a\u00A0b",
       {Submit::Create{"a\u00A0b", ChannelKind::Text}},
       {}},
      // Bytes that are not UTF-8 are no name either.
      {ChannelEditor::Create{ChannelKind::Text},
       "a\xFF"
       "b",
       {Submit::Refused{}},
       "That name has characters a channel name cannot have."},
      // A clash names the other channel as stored.
      {ChannelEditor::Create{ChannelKind::Voice},
       "General",
       {Submit::Refused{}},
       "There is already a channel called \u201Cgeneral\u201D."},
      {ChannelEditor::Create{ChannelKind::Text},
       "CAF\u00E9",
       {Submit::Refused{}},
       "There is already a channel called \u201CCaf\u00E9\u201D."},
      // Renames: the channel itself is skipped; its exact name is no change.
      {ChannelEditor::Rename{GENERAL}, "General", {Submit::Rename{GENERAL, "General"}}, {}},
      {ChannelEditor::Rename{GENERAL}, " general ", {Submit::Unchanged{}}, {}},
      {ChannelEditor::Rename{GENERAL},
       "LOUNGE",
       {Submit::Refused{}},
       "There is already a channel called \u201Clounge\u201D."},
      {ChannelEditor::Rename{GENERAL}, "", {Submit::Refused{}}, "Type a name first."},
      // A channel deleted meanwhile, whatever the name.
      {ChannelEditor::Rename{GONE}, "fine", {Submit::Refused{}}, "That channel is gone."},
      {ChannelEditor::Rename{GONE}, "", {Submit::Refused{}}, "That channel is gone."},
  };
  for (const auto& c : cases) {
    // Each box starts with a stale error, so the checks can tell an error that was cleared from
    // one that was never touched.
    ChannelEditor box{c.text, "old error", c.mode, false};
    const Submit got = box.submit(CHANNELS);
    EXPECT_EQ(got, c.expected) << c.text;
    // Three outcomes: a refusal replaces the stale error with its own text, a request clears it,
    // and `Unchanged` leaves it in place. The row " general " takes the last path, as it trims to
    // exactly the stored name.
    EXPECT_EQ(box.error, c.error ? c.error
                                 : (std::holds_alternative<Submit::Unchanged>(got.value)
                                        ? std::optional<std::string>("old error")
                                        : std::nullopt))
        << c.text;
    // Only results that lead to a request may set the busy flag. A refused box that turned busy
    // would block typing and wait for an answer that never comes.
    const bool request = std::holds_alternative<Submit::Create>(got.value) ||
                         std::holds_alternative<Submit::Rename>(got.value);
    EXPECT_EQ(box.busy, request) << c.text;
    // " general " is compared as "general", yet the box still holds the spaces.
    EXPECT_EQ(box.text, c.text) << "the typed text stays as typed";
  }
}

// Follows one box through a whole round: typed, submitted, locked while the save runs, failed, and
// editable again.
TEST(ChannelEditor, BusyUntilTheAnswer) {
  ChannelEditor box = ChannelEditor::for_create(ChannelKind::Text);
  EXPECT_EQ(box.text, "");
  box.set_text("memes");
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // comma inside them would split the macro's arguments.
  ASSERT_EQ(box.submit(CHANNELS), (Submit{Submit::Create{"memes", ChannelKind::Text}}));

  // While the request runs: no typing, no second request, the state untouched.
  box.set_text("other");
  EXPECT_EQ(box.text, "memes");
  // The same result as for a bad name, but without an error text. A caller cannot take `Refused`
  // to mean that `error` is set.
  EXPECT_EQ(box.submit(CHANNELS), Submit{Submit::Refused{}});
  EXPECT_EQ(box.error, std::nullopt);
  EXPECT_TRUE(box.busy);

  // Ends the busy state and sets the text in one step, so the box can be corrected and submitted
  // again.
  box.fail("Another channel already has that name.");
  EXPECT_FALSE(box.busy);
  EXPECT_EQ(box.error, "Another channel already has that name.");
  // The first edit after a failure is accepted and removes the error with it.
  box.set_text("memes2");
  EXPECT_EQ(box.error, std::nullopt);
  EXPECT_EQ(box.text, "memes2");
}

// The box takes the stored name with its case and accents, so submitting it untouched counts as no
// change.
TEST(ChannelEditor, RenameStartsFromTheCurrentName) {
  const ChannelEditor box = ChannelEditor::for_rename(CHANNELS[2]);
  EXPECT_EQ(box.text, "Caf\u00E9");
  EXPECT_EQ(box.mode, ChannelEditor::Mode(ChannelEditor::Rename{CAFE}));
  EXPECT_FALSE(box.busy);
  EXPECT_EQ(box.error, std::nullopt);
}

}  // namespace channel_editor_test
}  // namespace
}  // namespace zarnu::app

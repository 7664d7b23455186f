// The channel-name box's update on its own: what it asks the window to do.
#include <gtest/gtest.h>

#include "app/channels/channels.hpp"

namespace zarnu::app::channels {
namespace {

using Focus = Effects::Focus;

// Ids 1 and 2 are the only channels the update can look up. The tests use id 9 for a channel that
// is not listed and id 3 for one that a save brings in.
const std::vector<Channel> LISTED = {{ChannelId{1}, "general", ChannelKind::Text},
                                     {ChannelId{2}, "Lounge", ChannelKind::Voice}};
const Context CONTEXT{LISTED};

TEST(ChannelsUpdate, TheBoxOpensForANewOrAListedChannelAndClosesOnASecondClick) {
  State s;
  Effects opened = update(s, NewChannelClicked{ChannelKind::Voice}, CONTEXT);
  ASSERT_TRUE(s.channel_box);
  EXPECT_EQ(opened.focus, Focus::Box);
  EXPECT_TRUE(opened.emoji_picker_closed);
  update(s, NewChannelClicked{ChannelKind::Voice}, CONTEXT);
  EXPECT_FALSE(s.channel_box) << "the same button again closes it";

  // The box is closed at this point, so it staying closed shows that an unknown id opens nothing
  // and asks for no focus.
  EXPECT_EQ(update(s, RenameChannelClicked{ChannelId{9}}, CONTEXT).focus, Focus::None);
  EXPECT_FALSE(s.channel_box) << "not listed";
  EXPECT_EQ(update(s, RenameChannelClicked{ChannelId{2}}, CONTEXT).focus, Focus::BoxSelected);
  ASSERT_TRUE(s.channel_box);
  EXPECT_EQ(s.channel_box->text, "Lounge");
}

TEST(ChannelsUpdate, ASavedTextChannelOfOursIsOpenedAndOnlyOursClosesTheBox) {
  State s;
  update(s, NewChannelClicked{ChannelKind::Text}, CONTEXT);
  update(s, ChannelNameEdited{{"games"}}, CONTEXT);
  Effects asked = update(s, ChannelNameSubmitted{}, CONTEXT);
  ASSERT_TRUE(asked.request);
  EXPECT_EQ(*asked.request,
            ChannelRequest{(ChannelEditor::Submit::Create{"games", ChannelKind::Text})});

  const Channel games{ChannelId{3}, "games", ChannelKind::Text};
  // This answer carries the same channel as the next one; only its tag differs. The box asked for
  // a new Text channel, so New{Voice} is reported as saved but neither opens a channel nor closes
  // the box.
  Effects other = update(s, ChannelSaved{ChannelSaved::New{ChannelKind::Voice}, games}, CONTEXT);
  EXPECT_EQ(other.saved, games) << "another save still reaches the directory";
  EXPECT_FALSE(other.open);
  EXPECT_TRUE(s.channel_box) << "not the answer the box waits for";

  Effects own = update(s, ChannelSaved{ChannelSaved::New{ChannelKind::Text}, games}, CONTEXT);
  EXPECT_EQ(own.saved, games);
  EXPECT_EQ(own.open, ChannelId{3});
  EXPECT_FALSE(s.channel_box);
}

TEST(ChannelsUpdate, AFailedSaveShowsItsErrorInTheBoxThatAskedOnly) {
  State s;
  // The tag Rename{2} matches the box opened further down for channel 2. Before that box exists,
  // the same failure has nowhere to show its error.
  const auto failed = [] {
    return ChannelSaved{ChannelSaved::Rename{ChannelId{2}}, std::unexpected(std::string("taken"))};
  };
  EXPECT_EQ(update(s, failed(), CONTEXT).focus, Focus::None) << "no box asked";
  update(s, RenameChannelClicked{ChannelId{2}}, CONTEXT);
  update(s, ChannelNameEdited{{"Den"}}, CONTEXT);
  // The submit has to come before the failure, because a box that has asked for nothing is not
  // waiting for an answer.
  ASSERT_TRUE(update(s, ChannelNameSubmitted{}, CONTEXT).request);
  Effects shown = update(s, failed(), CONTEXT);
  EXPECT_EQ(shown.focus, Focus::Box);
  EXPECT_FALSE(shown.saved);
  ASSERT_TRUE(s.channel_box);
  EXPECT_EQ(s.channel_box->error, "taken");
  EXPECT_FALSE(s.channel_box->busy);
}

}  // namespace
}  // namespace zarnu::app::channels

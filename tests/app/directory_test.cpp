/*
 * Feeds a ServerDirectory with server messages, history pages and user actions, then checks both
 * the state it keeps and the follow-ups it hands back. The follow-ups (fetch a page, scroll, ask
 * for attention, load avatars) are plain values that are compared here, so no connection or window
 * is needed. The tests start from the ready() snapshot, sometimes altered; unaltered it opens
 * GENERAL and leaves its first page requested. From there the tests play the answers to requests
 * themselves, through merge_history for a page and clear_fetching for a failure. Time is passed in
 * with the message, so activity starts can be compared exactly.
 */
#include "app/directory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace zarnu::app {
namespace {
namespace directory_test {

namespace server = net::proto::server;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The ids rise in the order ME, ANNA, BO, and the tests of sorted lists rely on that.
constexpr UserId ME{1};
constexpr UserId ANNA{2};
constexpr UserId BO{3};
constexpr ChannelId LOUNGE{10};   // voice
constexpr ChannelId GENERAL{20};  // text
constexpr ChannelId RANDOM{30};   // text

// Without a before id this is the request for the newest page; with one it would ask for what lies
// before that message.
ChatFollowUp fetch(ChannelId channel, std::optional<MessageId> before = std::nullopt) {
  return {ChatFollowUp::FetchHistory{channel, before}};
}
const ChatFollowUp SCROLL{ChatFollowUp::ScrollToNewest{}};
const ChatFollowUp ATTENTION{ChatFollowUp::RequestAttention{}};
const ChatFollowUp AVATARS{ChatFollowUp::FetchAvatars{}};

Channel channel(ChannelId id, std::string name, ChannelKind kind, std::int64_t position) {
  return {id, std::move(name), kind, position};
}

Message message(std::int64_t id, ChannelId channel, UserId author) {
  // The text follows from the id (message 7 says "text 7"), so a test can change the content of a
  // second copy and see which of the two was kept.
  return {MessageId{id}, channel, author, "someone", "text " + std::to_string(id), 1000 + id, {}, {}};
}

// BO is a known user who is not online, which lets tests bring him online later. Activities,
// profiles and voice rooms stay at their defaults; tests that need them fill them in first.
server::Ready ready() {
  server::Ready r;
  r.me = {ME, "me"};
  r.channels = {channel(LOUNGE, "lounge", ChannelKind::Voice, 0),
                channel(GENERAL, "general", ChannelKind::Text, 1),
                channel(RANDOM, "random", ChannelKind::Text, 2)};
  r.online = {{ME, "me"}, {ANNA, "anna"}};
  r.users = {{ME, "me"}, {ANNA, "anna"}, {BO, "bo"}};
  return r;
}

ServerMsg msg(auto content) {
  return ServerMsg{std::move(content)};
}

net::api::HistoryResponse page(std::vector<Message> messages, bool has_more) {
  return {std::move(messages), has_more};
}

std::vector<std::int64_t> ids(const ChannelStore* store) {
  std::vector<std::int64_t> out;
  // A missing store gives an empty list, so an IsEmpty check on the result holds for "no store" as
  // well as for "no messages".
  if (store)
    for (const auto& m : store->messages) out.push_back(m.id.value);
  return out;
}

class DirectoryTest : public ::testing::Test {
 protected:
  ServerDirectory dir{User{ME, "me"}};
  // A fixed instant, so that activity_since can be compared with t0 itself.
  WallInstant t0 = WallInstant{} + std::chrono::hours(1000);

  // Everything sent through here arrives at t0. A test that needs time to pass calls dir.apply
  // with its own instant.
  FollowUps apply(auto content) { return dir.apply(msg(std::move(content)), t0); }
};

// ---- "ready" ----

TEST_F(DirectoryTest, ReadyOpensTheFirstTextChannelAndAsksForItsNewestPage) {
  auto out = apply(ready());
  // LOUNGE comes first by position, but it is a voice channel and is passed over.
  EXPECT_EQ(dir.current_channel, GENERAL);
  EXPECT_THAT(out, ElementsAre(fetch(GENERAL)));
  EXPECT_TRUE(dir.link_online());
  EXPECT_EQ(dir.me, (User{ME, "me"}));
  // The request is running: opening the channel does not ask a second time.
  EXPECT_THAT(dir.select_channel(GENERAL), ElementsAre(SCROLL));
}

TEST_F(DirectoryTest, ReadyWithoutTextChannelsOpensNone) {
  auto r = ready();
  r.channels = {channel(LOUNGE, "lounge", ChannelKind::Voice, 0)};
  // With no channel to open there is no page to ask for either, so the follow-ups are empty.
  EXPECT_THAT(apply(r), IsEmpty());
  EXPECT_EQ(dir.current_channel, std::nullopt);
}

TEST_F(DirectoryTest, ReadyAfterReconnectKeepsTheOpenChannelAndRefetchesSeenOnesInIdOrder) {
  apply(ready());
  // The merged page marks GENERAL as seen, which is what makes it a candidate for a refetch after
  // the reconnect.
  dir.merge_history(GENERAL, false, page({message(1, GENERAL, ANNA)}, false));
  dir.select_channel(RANDOM);
  dir.merge_history(RANDOM, false, page({message(2, RANDOM, ANNA)}, false));
  // A channel whose older page is still being fetched is not asked again.
  const ChannelId extra{40};
  dir.upsert_channel(channel(extra, "extra", ChannelKind::Text, 3));
  dir.merge_history(extra, false, page({message(3, extra, ANNA)}, true));
  // This leaves the extra channel in the fetching state when the second ready arrives.
  ASSERT_TRUE(dir.begin_older_fetch(extra));

  auto r = ready();
  r.channels.push_back(channel(extra, "extra", ChannelKind::Text, 3));
  // A ready that brings a profile list adds the avatar follow-up at the end.
  r.profiles = std::vector<Profile>{{ANNA, "a1", "", {}}};
  // The open channel goes first although its id 30 is above GENERAL's 20, and the other seen
  // channels follow. Both requests are for the newest page, to pick up what was missed while
  // offline.
  EXPECT_THAT(apply(r), ElementsAre(fetch(RANDOM), fetch(GENERAL), AVATARS));
  EXPECT_EQ(dir.current_channel, RANDOM);
}

TEST_F(DirectoryTest, ReadyReplacesAVanishedOpenChannelByTheFirstTextChannel) {
  apply(ready());
  dir.select_channel(RANDOM);
  auto r = ready();
  r.channels = {channel(LOUNGE, "lounge", ChannelKind::Voice, 0),
                channel(GENERAL, "general", ChannelKind::Text, 1)};
  // The first ready's request for GENERAL was not answered in this test, yet the page is asked for
  // again: a new ready does not rely on a request made before it.
  EXPECT_THAT(apply(r), ElementsAre(fetch(GENERAL)));
  EXPECT_EQ(dir.current_channel, GENERAL);
}

TEST_F(DirectoryTest, ReadyFillsTheDirectory) {
  auto r = ready();
  r.users.clear();  // an older server
  r.message_edits = true;
  // The roster names two members but carries a state for BO alone. The member order is kept as
  // sent, BO before ANNA, and ANNA gets no made-up state.
  r.voice = {{LOUNGE, {BO, ANNA}, {{BO, true, false, true}}}};
  // The list is empty but present, and its presence alone sets profiles_supported.
  r.profiles = std::vector<Profile>{};
  apply(r);
  // With an empty user list the online users stand in for it, so BO, who is offline, is unknown
  // here: two users instead of three.
  EXPECT_EQ(dir.users, dir.online);
  EXPECT_EQ(dir.users.size(), 2u);
  EXPECT_TRUE(dir.message_edits);
  EXPECT_TRUE(dir.profiles_supported);
  EXPECT_THAT(dir.voice_rooms[LOUNGE], ElementsAre(BO, ANNA));
  EXPECT_EQ(dir.voice_states.at(BO), (VoiceMemberState{BO, true, false, true}));
  EXPECT_FALSE(dir.voice_states.contains(ANNA));
  EXPECT_EQ(dir.voice_channel_of(ANNA), LOUNGE);
}

// ANNA's text is the same before and after, so her start stays. BO goes from "Go" to "Tetris": the
// new text is taken from the ready, but his old start no longer fits it and is dropped rather than
// set to the time of the ready.
TEST_F(DirectoryTest, ReadyKeepsTheActivityStartOnlyForUnchangedActivities) {
  apply(ready());
  apply(server::Activity{ANNA, "Chess"});
  apply(server::Activity{BO, "Go"});
  auto r = ready();
  r.activities = std::vector<net::proto::UserActivity>{{ANNA, "Chess"}, {BO, "Go"}, {BO, "Tetris"}};
  apply(r);
  EXPECT_EQ(dir.activities.at(ANNA), "Chess");
  EXPECT_EQ(dir.activity_since.at(ANNA), t0);
  EXPECT_EQ(dir.activities.at(BO), "Tetris");  // a later entry wins
  EXPECT_FALSE(dir.activity_since.contains(BO));

  // A ready is a full snapshot for activities: without a list the old entries go, and their starts
  // with them.
  apply(ready());  // no activities at all
  EXPECT_TRUE(dir.activities.empty());
  EXPECT_TRUE(dir.activity_since.empty());
}

// ---- new messages and unread counts ----

struct NewMessageCase {
  // Used as the test's name suffix, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  UserId author;
  ChannelId channel;
  // Turned into a distance of 0 or 300, on either side of the limit of 12 at which the view counts
  // as being at the bottom.
  bool at_bottom;
  // Compared as a whole vector, so the order matters: scrolling comes before the call for
  // attention.
  std::vector<ChatFollowUp> follow_ups;
  // Expected count for the channel the message went to, which need not be the open one.
  std::uint32_t unread;
  // Whether the view follows new messages once this one has been handled.
  bool stick_after;
};

class NewMessageTest : public DirectoryTest, public ::testing::WithParamInterface<NewMessageCase> {};

// One message with id 7 arrives while GENERAL is open, and the table varies who wrote it, where it
// went and where the view stands.
TEST_P(NewMessageTest, FollowUpsAndUnread) {
  const auto& c = GetParam();
  apply(ready());
  // Answers the page request made by ready with an empty page, so message 7 is the only one stored
  // afterwards.
  dir.merge_history(GENERAL, false, page({}, false));
  dir.set_bottom_distance(c.at_bottom ? 0.0f : 300.0f);
  EXPECT_EQ(apply(server::MsgNew{message(7, c.channel, c.author)}), c.follow_ups);
  EXPECT_EQ(dir.unread_count(c.channel), c.unread);
  EXPECT_EQ(dir.stick_to_newest, c.stick_after);
  EXPECT_THAT(ids(dir.channel_store(c.channel)), ElementsAre(7));
}

// Compare the two cases in GENERAL with the view scrolled up. A friend's message asks for
// attention, counts as 1 unread and leaves the view where it is. Our own scrolls down, counts as 0
// and makes the view follow again. Our own message in another channel does none of this, so
// stick_to_newest stays false there.
INSTANTIATE_TEST_SUITE_P(
    Cases, NewMessageTest,
    ::testing::Values(
        NewMessageCase{"FromFriendOnScreenAtBottom", ANNA, GENERAL, true, {SCROLL, ATTENTION}, 0, true},
        NewMessageCase{"FromFriendOnScreenScrolledUp", ANNA, GENERAL, false, {ATTENTION}, 1, false},
        NewMessageCase{"FromFriendElsewhere", ANNA, RANDOM, true, {ATTENTION}, 1, true},
        NewMessageCase{"OwnOnScreenScrolledUp", ME, GENERAL, false, {SCROLL}, 0, true},
        NewMessageCase{"OwnElsewhere", ME, RANDOM, false, {}, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A message is recognised by its id, so a second delivery of 7 is dropped whole: no call for
// attention, no second unread, and the first text stays even though the copy differs.
TEST_F(DirectoryTest, RepeatedMessageChangesNothing) {
  apply(ready());
  apply(server::MsgNew{message(7, RANDOM, ANNA)});
  auto again = message(7, RANDOM, ANNA);
  again.content = "other";
  EXPECT_THAT(apply(server::MsgNew{again}), IsEmpty());
  EXPECT_EQ(dir.unread_count(RANDOM), 1u);
  EXPECT_EQ(dir.channel_store(RANDOM)->messages[0].content, "text 7");
}

TEST_F(DirectoryTest, MessageForUnopenedChannelCreatesAnUnloadedStore) {
  apply(ready());
  apply(server::MsgNew{message(7, RANDOM, ANNA)});
  const ChannelStore* s = dir.channel_store(RANDOM);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->unread, 1u);
  // The store exists but holds just what came in live. Staying not loaded is what makes
  // select_channel below still ask for the first page instead of showing a lone message as the
  // whole history.
  EXPECT_FALSE(s->loaded);
  EXPECT_EQ(dir.total_unread(), 1u);
  EXPECT_THAT(dir.select_channel(RANDOM), ElementsAre(fetch(RANDOM)));
  // Selecting clears the count at once, without waiting for the requested page.
  EXPECT_EQ(dir.unread_count(RANDOM), 0u);
}

// The limit is inclusive: at 12.5 the view counts as scrolled up and the message becomes unread,
// at 12.0 it is at the bottom. Coming back there is enough to clear the count, with no new message
// needed.
TEST_F(DirectoryTest, BottomDistanceOfTwelveIsAtTheBottomAndClearsTheOpenChannel) {
  apply(ready());
  dir.set_bottom_distance(12.5f);
  apply(server::MsgNew{message(7, GENERAL, ANNA)});
  EXPECT_EQ(dir.unread_count(GENERAL), 1u);
  dir.set_bottom_distance(12.0f);
  EXPECT_TRUE(dir.stick_to_newest);
  EXPECT_EQ(dir.unread_count(GENERAL), 0u);
}

TEST_F(DirectoryTest, JumpToLatestFollowsAndClearsTheOpenChannel) {
  apply(ready());
  dir.set_bottom_distance(500.0f);
  apply(server::MsgNew{message(7, GENERAL, ANNA)});
  // The jump sets the following state itself; it does not wait for a new distance to be reported.
  EXPECT_THAT(dir.jump_to_latest(), ElementsAre(SCROLL));
  EXPECT_TRUE(dir.stick_to_newest);
  EXPECT_EQ(dir.unread_count(GENERAL), 0u);
}

// ---- history ----

TEST_F(DirectoryTest, MergeInsertsInIdOrderWithoutDuplicates) {
  apply(ready());
  apply(server::MsgNew{message(5, RANDOM, ANNA)});
  auto stored_copy = message(5, RANDOM, ANNA);
  stored_copy.content = "from the page";
  // The page is out of order, repeats 9 and carries another copy of the stored 5, so sorting and
  // dropping of repeats are both put to work in one merge.
  dir.merge_history(RANDOM, false,
                    page({message(9, RANDOM, ANNA), stored_copy, message(2, RANDOM, BO),
                          message(9, RANDOM, ANNA), message(7, RANDOM, ME)},
                         true));
  const ChannelStore* s = dir.channel_store(RANDOM);
  EXPECT_THAT(ids(s), ElementsAre(2, 5, 7, 9));
  EXPECT_EQ(s->find(MessageId{5})->content, "text 5");  // the stored one stays
  EXPECT_TRUE(s->loaded);
  EXPECT_FALSE(s->fetching);
  // 1 from msg_new, then 9 and 2 from others (7 is our own, 5 and the second 9 repeat).
  EXPECT_EQ(s->unread, 3u);
}

// The return value is checked along the way: here it is true for the first page merged into a
// channel and false for the later ones, even when a later page adds a message, as with 4 and 11.
TEST_F(DirectoryTest, MergeUnreadRules) {
  apply(ready());
  // The open channel at its newest end: nothing unread.
  EXPECT_TRUE(dir.merge_history(GENERAL, false, page({message(10, GENERAL, ANNA)}, true)));
  EXPECT_EQ(dir.unread_count(GENERAL), 0u);
  // An older page never counts.
  EXPECT_TRUE(dir.merge_history(RANDOM, true, page({message(3, RANDOM, ANNA)}, true)));
  EXPECT_EQ(dir.unread_count(RANDOM), 0u);
  // A newer page off screen counts the new ones from others.
  EXPECT_FALSE(dir.merge_history(
      RANDOM, false, page({message(3, RANDOM, ANNA), message(4, RANDOM, ANNA)}, true)));
  // Message 3 is stored from the older page, so of the two just 4 is new and the count goes from 0
  // to 1.
  EXPECT_EQ(dir.unread_count(RANDOM), 1u);
  // A page whose messages are all stored adds nothing.
  EXPECT_FALSE(dir.merge_history(
      RANDOM, false, page({message(3, RANDOM, ANNA), message(4, RANDOM, ANNA)}, true)));
  // This keeps a refetch after a reconnect from counting the same messages twice.
  EXPECT_EQ(dir.unread_count(RANDOM), 1u);
  // The open channel scrolled up counts too.
  dir.set_bottom_distance(100.0f);
  // Message 10 was merged while the view was at the bottom and stays read; 11 arrives at a
  // distance of 100 and is the one that counts.
  EXPECT_FALSE(dir.merge_history(GENERAL, false, page({message(11, GENERAL, BO)}, true)));
  EXPECT_EQ(dir.unread_count(GENERAL), 1u);
}

// has_more tells whether the server holds messages older than the oldest one stored. A page may
// change it only if it knows about that end of the history.
TEST_F(DirectoryTest, MergeHasMoreRules) {
  apply(ready());
  // The store was empty, so this first page sets both the oldest message, 50, and the flag.
  dir.merge_history(RANDOM, false, page({message(50, RANDOM, ANNA), message(51, RANDOM, ANNA)}, true));
  EXPECT_TRUE(dir.channel_store(RANDOM)->has_more);
  // A newer page that does not reach back to the oldest stored message keeps it.
  dir.merge_history(RANDOM, false, page({message(52, RANDOM, ANNA)}, false));
  EXPECT_TRUE(dir.channel_store(RANDOM)->has_more);
  // An empty newer page reaches back to nothing, so its false is not taken over.
  dir.merge_history(RANDOM, false, page({}, false));
  EXPECT_TRUE(dir.channel_store(RANDOM)->has_more);
  // One that reaches back to it speaks for the older history, whatever its order.
  dir.merge_history(RANDOM, false, page({message(53, RANDOM, ANNA), message(50, RANDOM, ANNA)}, false));
  // The page contained 50, the oldest stored message, so its false was about what lies before 50
  // and counts.
  EXPECT_FALSE(dir.channel_store(RANDOM)->has_more);
  // An older page always does.
  dir.merge_history(RANDOM, true, page({message(60, RANDOM, ANNA)}, true));
  // The older flag of the call decides, not the ids: 60 is above everything stored, and the page's
  // true is still taken.
  EXPECT_TRUE(dir.channel_store(RANDOM)->has_more);
}

TEST_F(DirectoryTest, SelectingAsksForTheFirstPageOnceUnlessItFailed) {
  apply(ready());
  // An unknown id is refused without follow-ups, and the open channel stays open.
  EXPECT_THAT(dir.select_channel(ChannelId{99}), IsEmpty());
  EXPECT_EQ(dir.current_channel, GENERAL);

  // Asking also marks the request as running, so the same call on the next line merely scrolls.
  EXPECT_THAT(dir.select_channel(RANDOM), ElementsAre(fetch(RANDOM)));
  EXPECT_THAT(dir.select_channel(RANDOM), ElementsAre(SCROLL));
  // Without this reset after a failure the channel would go on counting as being fetched and its
  // first page would not be asked for again.
  dir.clear_fetching(RANDOM);  // the request failed
  EXPECT_THAT(dir.select_channel(RANDOM), ElementsAre(fetch(RANDOM)));
  dir.merge_history(RANDOM, false, page({message(4, RANDOM, ANNA)}, true));
  // Now the page is loaded, so scrolling is enough even though no request is running.
  EXPECT_THAT(dir.select_channel(RANDOM), ElementsAre(SCROLL));
  EXPECT_EQ(dir.selected_channel()->name, "random");
}

TEST_F(DirectoryTest, OlderFetchStartsFromTheOldestStoredMessage) {
  apply(ready());
  // With no message stored there is no id to start from, and no request is begun.
  EXPECT_EQ(dir.begin_older_fetch(RANDOM), std::nullopt);
  dir.merge_history(RANDOM, false, page({message(8, RANDOM, ANNA), message(6, RANDOM, ANNA)}, true));
  // The page listed 8 before 6; the start is the lowest id in the store, not the first or last
  // message of the page.
  EXPECT_EQ(dir.begin_older_fetch(RANDOM), MessageId{6});
  EXPECT_TRUE(dir.channel_store(RANDOM)->fetching);
}

// An edit or deletion has to match both channel and message id. The store starts as 4 and 5. The
// first edit changes 4, the edits naming GENERAL or the unknown 9 do nothing and create no
// message, 5 is deleted, and the deletion of 4 in channel 99 misses. What is left is 4 with the
// first edit.
TEST_F(DirectoryTest, EditsAndDeletesTouchOnlyKnownMessages) {
  apply(ready());
  dir.merge_history(RANDOM, false, page({message(4, RANDOM, ANNA), message(5, RANDOM, ANNA)}, false));
  apply(server::MsgEdited{MessageId{4}, RANDOM, "fixed", 777});
  apply(server::MsgEdited{MessageId{4}, GENERAL, "wrong channel", 1});
  apply(server::MsgEdited{MessageId{9}, RANDOM, "unknown", 1});
  apply(server::MsgDeleted{MessageId{5}, RANDOM});
  apply(server::MsgDeleted{MessageId{4}, ChannelId{99}});
  const ChannelStore* s = dir.channel_store(RANDOM);
  EXPECT_THAT(ids(s), ElementsAre(4));
  EXPECT_EQ(s->messages[0].content, "fixed");
  EXPECT_EQ(s->messages[0].edited_at, 777);
  EXPECT_THAT(ids(dir.channel_store(GENERAL)), IsEmpty());
}

// ---- presence, voice rooms, activities, channels ----

TEST_F(DirectoryTest, PresenceOfflineLeavesUsersButNothingElse) {
  apply(ready());
  apply(server::Presence{{ANNA, "anna"}, true, LOUNGE});
  apply(server::Activity{ANNA, "Chess"});
  // The offline message still names LOUNGE, yet ANNA must not stay in the room: going offline
  // outweighs the channel it carries.
  apply(server::Presence{{ANNA, "anna"}, false, LOUNGE});
  EXPECT_THAT(dir.online, ElementsAre(User{ME, "me"}));
  EXPECT_EQ(dir.voice_channel_of(ANNA), std::nullopt);
  // A room that loses its last member is removed, not kept as an empty list.
  EXPECT_FALSE(dir.voice_rooms.contains(LOUNGE));
  EXPECT_FALSE(dir.activities.contains(ANNA));
  EXPECT_FALSE(dir.activity_since.contains(ANNA));
  EXPECT_EQ(dir.users.size(), 3u);
}

TEST_F(DirectoryTest, PresenceSortsAndAddsNewUsers) {
  apply(ready());
  // Id 0 sorts before ME while the name "zed" would sort last, so the expected order shows that
  // the list goes by id.
  const UserId zed{0};
  apply(server::Presence{{BO, "bo"}, true, std::nullopt});
  apply(server::Presence{{zed, "zed"}, true, std::nullopt});
  EXPECT_THAT(dir.online, ElementsAre(User{zed, "zed"}, User{ME, "me"}, User{ANNA, "anna"},
                                      User{BO, "bo"}));
  EXPECT_EQ(dir.users.front(), (User{zed, "zed"}));
  // A new name changes the online list only.
  apply(server::Presence{{ANNA, "anna2"}, true, std::nullopt});
  EXPECT_EQ(dir.online[2].username, "anna2");
  EXPECT_EQ(dir.users[2].username, "anna");
}

TEST_F(DirectoryTest, VoiceRosterMovesMembersAndStateKeepsUnreachable) {
  apply(ready());
  const ChannelId den{11};
  apply(server::Presence{{ANNA, "anna"}, true, LOUNGE});
  apply(server::Presence{{BO, "bo"}, true, LOUNGE});
  // The roster takes both members out of LOUNGE, which is left empty and so disappears.
  apply(server::VoiceRoster{den, {BO, ANNA}, {{ANNA, false, false, true}}, {}});
  EXPECT_FALSE(dir.voice_rooms.contains(LOUNGE));
  EXPECT_THAT(dir.voice_rooms[den], ElementsAre(BO, ANNA));
  apply(server::VoiceState{ANNA, true, true});
  // A VoiceState message carries two flags. The third one, true from the roster, has to survive
  // the update.
  EXPECT_EQ(dir.voice_states.at(ANNA), (VoiceMemberState{ANNA, true, true, true}));
  apply(server::VoiceState{BO, true, false});
  // BO had no state before, so his third flag starts as false.
  EXPECT_EQ(dir.voice_states.at(BO), (VoiceMemberState{BO, true, false, false}));
  // Leaving voice drops the state.
  dir.set_voice_channel(ANNA, std::nullopt);
  EXPECT_FALSE(dir.voice_states.contains(ANNA));
  EXPECT_THAT(dir.voice_rooms[den], ElementsAre(BO));
}

// A roster that moves a room of thousands: every member leaves the other rooms, and a
// member of another room who is not in the roster stays there.
TEST_F(DirectoryTest, ALargeRosterMovesItsMembersOutOfEveryOtherRoom) {
  apply(ready());
  const ChannelId den{11};
  std::vector<UserId> crowd;
  // Fills the ids 100 to 5099.
  for (int i = 0; i < 5000; ++i) crowd.push_back(UserId{100 + i});
  apply(server::VoiceRoster{LOUNGE, crowd, {}, {}});
  crowd.push_back(ANNA);
  // Takes 100 out of the crowd in LOUNGE and brings BO in, who was in no room.
  apply(server::VoiceRoster{den, {UserId{100}, BO}, {}, {}});
  // A roster is the full membership of its room, so 102 to 5099 leave LOUNGE here. 100 and BO are
  // not named in it and stay in the den.
  apply(server::VoiceRoster{LOUNGE, {UserId{101}, ANNA}, {}, {}});
  EXPECT_THAT(dir.voice_rooms[den], ElementsAre(UserId{100}, BO));
  EXPECT_THAT(dir.voice_rooms[LOUNGE], ElementsAre(UserId{101}, ANNA));
  // Both members of LOUNGE move over, and the den's former members 100 and BO go because the new
  // roster does not list them.
  apply(server::VoiceRoster{den, {ANNA, UserId{101}}, {}, {}});
  EXPECT_FALSE(dir.voice_rooms.contains(LOUNGE)) << "left empty";
  EXPECT_THAT(dir.voice_rooms[den], ElementsAre(ANNA, UserId{101}));
}

// At a list's limit a message naming a new entry changes nothing (counted, one line); an
// entry already listed is still updated.
TEST_F(DirectoryTest, ListsStopGrowingAtTheirLimits) {
  using net::proto::MAX_LISTED_USERS;
  apply(ready());
  // The filler id lies above the real ones, so ME, ANNA and BO stay in front and the list stays in
  // id order.
  dir.users.resize(MAX_LISTED_USERS, User{UserId{999'999}, "filler"});
  // The newcomer is kept out of the online list too, so nobody is online who is not also a listed
  // user.
  apply(server::Presence{{UserId{50}, "newcomer"}, true, std::nullopt});
  EXPECT_EQ(dir.users.size(), MAX_LISTED_USERS);
  EXPECT_EQ(std::ranges::count(dir.online, UserId{50}, &User::id), 0);
  apply(server::Presence{{BO, "bo"}, true, std::nullopt});  // listed: comes online
  EXPECT_EQ(std::ranges::count(dir.online, BO, &User::id), 1);

  // The ready brought no profiles, voice states or activities, so this many new ids put each of
  // the three maps exactly at the limit.
  for (int i = 0; i < static_cast<int>(MAX_LISTED_USERS); ++i) {
    dir.profiles.emplace(UserId{1000 + i}, Profile{UserId{1000 + i}, {}, {}, {}});
    dir.voice_states.emplace(UserId{1000 + i}, VoiceMemberState{UserId{1000 + i}});
    dir.activities.emplace(UserId{1000 + i}, "game");
  }
  apply(server::ProfileUpdated{Profile{UserId{60}, {}, "new", {}}});
  apply(server::VoiceState{UserId{60}, true, false});
  // The user limit also holds for the states that come inside a roster, not just for single
  // VoiceState messages.
  apply(server::VoiceRoster{LOUNGE, {UserId{61}}, {{UserId{61}, true, false, false}}, {}});
  apply(server::Activity{UserId{60}, "Chess"});
  EXPECT_FALSE(dir.profiles.contains(UserId{60}));
  EXPECT_FALSE(dir.voice_states.contains(UserId{60}));
  EXPECT_FALSE(dir.voice_states.contains(UserId{61}));
  EXPECT_FALSE(dir.activities.contains(UserId{60}));
  apply(server::Activity{UserId{1000}, "Go"});
  EXPECT_EQ(dir.activities.at(UserId{1000}), "Go");

  // The size grows with each push, so the filler ids differ: 5003, 5004 and so on after the three
  // channels of ready.
  while (dir.channels.size() < net::proto::MAX_LISTED_CHANNELS)
    dir.channels.push_back(channel(ChannelId{5000 + static_cast<std::int64_t>(dir.channels.size())},
                                   "filler", ChannelKind::Text, 99));
  apply(server::ChannelCreated{channel(ChannelId{77}, "one more", ChannelKind::Text, 0)});
  EXPECT_EQ(dir.find_channel(ChannelId{77}), nullptr);
  apply(server::ChannelCreated{channel(GENERAL, "renamed", ChannelKind::Text, 1)});
  EXPECT_EQ(dir.find_channel(GENERAL)->name, "renamed");
  // Six refusals: the newcomer's presence, the profile, the voice state of 60, the roster state of
  // 61, the activity and channel 77. The updates of BO, user 1000 and GENERAL concern listed
  // entries and are not counted.
  EXPECT_EQ(dir.over_limit_dropped, 6u);
}

TEST_F(DirectoryTest, ActivityStartsWhenItsTextChanges) {
  apply(ready());
  apply(server::Activity{ANNA, "Chess"});
  // Hearing the same text again five minutes later must not restart the clock, or the shown
  // duration would jump back.
  dir.apply(msg(server::Activity{ANNA, "Chess"}), t0 + std::chrono::minutes(5));
  EXPECT_EQ(dir.activity_since.at(ANNA), t0);
  dir.apply(msg(server::Activity{ANNA, "Go"}), t0 + std::chrono::minutes(6));
  EXPECT_EQ(dir.activity_since.at(ANNA), t0 + std::chrono::minutes(6));
  // A text of nothing but spaces ends the activity just as a missing one does, and the start goes
  // with it.
  apply(server::Activity{ANNA, "   "});
  EXPECT_FALSE(dir.activities.contains(ANNA));
  EXPECT_FALSE(dir.activity_since.contains(ANNA));
  apply(server::Activity{BO, "Tetris"});
  apply(server::Activity{BO, std::nullopt});
  EXPECT_FALSE(dir.activities.contains(BO));
}

TEST_F(DirectoryTest, ChannelsCreatedAndRenamed) {
  apply(ready());
  // Shares position 1 with GENERAL and goes in behind it.
  apply(server::ChannelCreated{channel(ChannelId{25}, "new", ChannelKind::Text, 1)});
  apply(server::ChannelCreated{channel(ChannelId{5}, "first", ChannelKind::Voice, -1)});
  apply(server::ChannelCreated{channel(ChannelId{99}, "last", ChannelKind::Text, 9)});
  // An existing id changes in place, even with a new position.
  apply(server::ChannelCreated{channel(GENERAL, "general!", ChannelKind::Text, 50)});
  apply(server::ChannelRenamed{RANDOM, "chatter"});
  // Renaming an unknown channel does not create one, so "ghost" is missing from the names below.
  apply(server::ChannelRenamed{ChannelId{1234}, "ghost"});
  std::vector<std::string> names;
  for (const auto& c : dir.channels) names.push_back(c.name);
  EXPECT_THAT(names, ElementsAre("first", "lounge", "general!", "new", "chatter", "last"));
  EXPECT_EQ(dir.find_channel(GENERAL)->position, 50);
}

TEST_F(DirectoryTest, ProfilesAndLinkState) {
  apply(ready());
  EXPECT_THAT(apply(server::ProfileUpdated{{ANNA, "pic", "hi", "#fff"}}), ElementsAre(AVATARS));
  // The whole profile is replaced by the newer one.
  apply(server::ProfileUpdated{{ANNA, std::nullopt, "bye", {}}});
  EXPECT_EQ(dir.profile_of(ANNA)->status, "bye");
  EXPECT_EQ(dir.profile_of(BO), nullptr);

  dir.set_offline("read: end of stream", std::chrono::seconds(2));
  // A second failure in a row replaces both the reason and the delay of the first.
  dir.set_offline("connect: refused", std::chrono::seconds(4));
  // Stops the test here on null, since the next two lines read through the pointer.
  ASSERT_NE(dir.link_state.offline(), nullptr);
  EXPECT_EQ(dir.link_state.offline()->reason, "connect: refused");
  EXPECT_EQ(dir.link_state.offline()->retry_in, std::chrono::seconds(4));
  dir.set_connecting();
  EXPECT_TRUE(dir.link_state.connecting());
  EXPECT_THAT(apply(server::Error{"x", "y"}), IsEmpty());
}

}  // namespace directory_test
}  // namespace
}  // namespace zarnu::app

// The friend rows' colours, budgets and controls, and the friend's card.
#include "ui/voice/friend_card.hpp"
#include "ui/voice/friend_row.hpp"
#include "ui/voice/panel.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include <toolkit/simulator.hpp>

#include "voice_fixture.hpp"

namespace zarnu::ui::voice {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using zarnu::voice::model::FriendLink;
using zarnu::voice::model::LatestStats;

// Fields other than phase keep their defaults, so a test that needs speaking, retries, statistics
// or a drop time sets them on the returned link.
FriendLink link_at(LinkPhase p) {
  FriendLink l;
  l.phase = p;
  return l;
}

// latest must hold a value before local_kind can be written through it. No relay_reason is set, so
// the row draws the relayed link without a label; the width sums in NameAndLiveBudgets count on
// that.
FriendLink relayed_link() {
  FriendLink l = link_at(LinkPhase::Connected);
  l.latest = LatestStats{};
  l.latest->local_kind = 3;
  return l;
}

TEST(FriendRow, RingAndNameColours) {
  app::Session s = make_session();
  in_call(s, {ANNA});
  const VoiceScene sc = scene_at();
  // Captures s by reference and builds the input anew on each call, so the profile stored near the
  // end of the test reaches the looks taken after it.
  const auto look = [&](const FriendLink& l) {
    return row_look(voice_input(s), sc, ANNA, l, true, 32, 3);
  };

  FriendLink speaking = link_at(LinkPhase::Connected);
  speaking.speaking = true;
  EXPECT_EQ(look(speaking).ring, theme::ACCENT);
  EXPECT_EQ(look(speaking).name, theme::TEXT);
  // A connected but silent friend keeps the same two colours, only fainter: the ring at 0.45 and
  // the name at 0.8.
  EXPECT_EQ(look(link_at(LinkPhase::Connected)).ring, theme::ACCENT.with_alpha(0.45f));
  EXPECT_EQ(look(link_at(LinkPhase::Connected)).name, theme::TEXT.with_alpha(0.8f));
  EXPECT_EQ(look(link_at(LinkPhase::Failed)).ring, theme::DANGER);
  EXPECT_EQ(look(link_at(LinkPhase::Dropped)).ring, theme::AMBER);
  // A profile accent takes the place of both the ring's ACCENT and the name's TEXT while the
  // friend speaks.
  s.directory.profiles[ANNA] = {ANNA, std::nullopt, "", "#a78bfa"};
  EXPECT_EQ(look(speaking).ring, toolkit::Color::hex(0xA78BFA));
  EXPECT_EQ(look(speaking).name, toolkit::Color::hex(0xA78BFA));
}

TEST(FriendRow, NameAndLiveBudgets) {
  app::Session s = make_session();
  in_call(s, {ANNA});
  const VoiceScene sc = scene_at();
  // Going from 32 to 40 takes exactly those 8 px from the name. Between the first two lines the
  // width drops by 10: 8 for the first argument and 2 for the second going from 2 to 3.
  EXPECT_FLOAT_EQ(row_name_width(24, 2), 130);
  EXPECT_FLOAT_EQ(row_name_width(32, 3), 120);
  EXPECT_FLOAT_EQ(row_name_width(40, 3), 112);

  // Compact, mic off: floor(111 / 7.8) = 14; also watching: floor(84 / 7.8) = 10.
  s.directory.voice_states[ANNA] = {.user = ANNA, .muted = true};
  const FriendLink up = link_at(LinkPhase::Connected);
  EXPECT_EQ(row_look(voice_input(s), sc, ANNA, up, true, 24, 2).name_chars, 14u);
  // Anna counts as watching because she is in the viewer list of Robin's stream, even though that
  // stream is in another channel. Her own row pays for it: the 111 px left after the mic icon (130
  // - 19) shrink by 27 to 84.
  s.streams.stream.live[ROBIN] = {ROBIN, ChannelId{99}, "Hades", {ANNA}};
  EXPECT_EQ(row_look(voice_input(s), sc, ANNA, up, true, 24, 2).name_chars, 10u);

  // Live elsewhere, relayed with no label (w_link 42): inline without a game, own line with one.
  s.streams.stream.live[ANNA] = {ANNA, ChannelId{99}, "Hades", {}};
  RowLook look = row_look(voice_input(s), sc, ANNA, relayed_link(), true, 24, 2);
  EXPECT_TRUE(look.live);
  EXPECT_FALSE(look.in_room);
  EXPECT_TRUE(look.live_inline);
  // A known game is what pushes the live part off the first line: the stream and the link are the
  // same as in the look before.
  s.directory.activities[ANNA] = "Hades";
  look = row_look(voice_input(s), sc, ANNA, relayed_link(), true, 24, 2);
  EXPECT_FALSE(look.live_inline);
  EXPECT_EQ(look.game_chars, 9u);  // floor((130 - 42 - 19) / 7.6)
  // With the activity flag off the game is left out, although the directory still has one for
  // Anna.
  EXPECT_FALSE(row_look(voice_input(s), sc, ANNA, relayed_link(), false, 24, 2).game);

  // Live in the own room: the compact Watch (80 px) does not fit beside a game.
  s.streams.stream.live[ANNA].channel_id = LOUNGE;
  // The flag is false here so that the stored game stays out of the sum, and the link is a direct
  // one that takes no 42 px. That leaves only the Watch button and its 21 px to fit.
  look = row_look(voice_input(s), sc, ANNA, up, false, 24, 2);
  EXPECT_TRUE(look.in_room);
  EXPECT_TRUE(look.live_inline);  // 80 + 21 <= 130
}

TEST(FriendRow, SpeakerGlyphFollowsTheVolume) {
  app::Session s = make_session();
  const struct {
    float volume;
    std::size_t icon;
    const char* percent;
  } cases[] = {{0.004f, glyph::VOLUME, "0 %"},
               {0.5f, glyph::VOLUME_1, "50 %"},
               {0.996f, glyph::VOLUME_2, "100 %"},
               {1.5f, glyph::VOLUME_2, "150 %"}};
  // Percent and icon agree after rounding: 0.004 reads 0 % and gets the lowest icon, while 0.996
  // reads 100 % and gets the same icon as 1.5.
  for (const auto& c : cases) {
    s.call.voice.set_friend_volume(ANNA, c.volume);
    const SpeakerLook look = speaker_look(voice_input(s), ANNA);
    EXPECT_EQ(look.icon, c.icon) << c.volume;
    EXPECT_NE(look.tooltip.find(c.percent), std::string::npos) << look.tooltip;
  }
  // The volume is still 1.5 from the last case, so this shows that muting overrides the icon
  // chosen by volume and replaces the percent text.
  s.call.voice.set_friend_muted(ANNA, true);
  EXPECT_EQ(speaker_look(voice_input(s), ANNA).icon, glyph::VOLUME_X);
  EXPECT_EQ(speaker_look(voice_input(s), ANNA).tooltip, "anna is muted for you. Click to unmute.");
}

TEST(FriendRow, SpeakerAndSliderMessages) {
  app::Session s = make_session();
  in_call(s, {ANNA});
  const FriendLink up = link_at(LinkPhase::Connected);
  toolkit::Simulator<AppMsg> sim(friend_row(voice_input(s), scene_at(), ANNA, up, true, 32, 3),
                                 {200, 80}, 1, theme::theme());
  // The mouse area is the root: column > [main row > [avatar, texts, speaker], slider].
  const auto muted = only<AppMsg::SettingChanged>(click_at(sim, sim.bounds_at({0, 0, 2})));
  // The path reads from the root: 0 is the column, 0 the main row, 2 the speaker. The ASSERT must
  // come before the dereferences below, since reading an empty optional is undefined.
  ASSERT_TRUE(muted.has_value());
  EXPECT_EQ(muted->change.number(), 24u);
  // The message carries the state wanted, not a toggle: Anna is not muted now, so it asks for
  // true. The simulator only collects messages and s stays as it was.
  EXPECT_EQ(std::get<app::SettingChange::FriendMuted>(muted->change.kind),
            (app::SettingChange::FriendMuted{ANNA, true}));
  const std::vector<AppMsg> slid = slide_at(sim, sim.bounds_at({0, 1}));
  // Dragging sends the new volume and letting go sends the save, so the order matters. The size is
  // asserted first because both elements are indexed below.
  ASSERT_EQ(slid.size(), 2u);
  EXPECT_EQ(slid[0].get<AppMsg::FriendVolumeSet>().user, ANNA);
  EXPECT_TRUE(slid[1].holds<AppMsg::AudioSettingsSave>());

  // Right press toggles the menu of the voice panel.
  sim.press({20, 20}, toolkit::MouseButton::Right);
  const auto menu = only<AppMsg::FriendMenuToggled>(sim.take_messages());
  ASSERT_TRUE(menu.has_value());
  EXPECT_EQ(menu->place, app::FriendMenu::CALL_TILE);

  // No slider while the levels are folded.
  s.call.levels_folded = true;
  // The same simulator gets a new tree built from the changed session; the slider's place then
  // reads as height 0.
  sim.rebuild(friend_row(voice_input(s), scene_at(), ANNA, up, true, 32, 3));
  EXPECT_EQ(sim.bounds_at({0, 1}).height, 0);
}

// The buffer must hold width * height * 4 bytes: 4 * 4 * 4 = 64. The shade fills the alpha byte
// too, so a shade of 200 is slightly see-through.
std::shared_ptr<const attachments::Picture> picture(std::uint8_t shade) {
  auto p = std::make_shared<attachments::Picture>();
  p->width = 4;
  p->height = 4;
  p->rgba.assign(64, shade);
  return p;
}

// Rows are kept between frames while nothing they are built from changes: after each kind
// of change, and after turning back, the rows drawn again look as the same rows drawn from
// scratch.
TEST(FriendRow, RowsDrawnAgainFollowEachChange) {
  // Holds what the rows are drawn from, so that two worlds can differ by exactly one change. The
  // map orders links by user, which gives both worlds the same row order.
  struct World {
    app::Session s = make_session();
    VoiceScene scene = scene_at();
    std::map<UserId, FriendLink> links;
  };
  using Change = void (*)(World&);
  struct Case {
    const char* name;
    Change change;
    bool shows = true;  // whether the rows look otherwise after it
  };
  const Case cases[] = {
      {"speaking", [](World& w) { w.links[ANNA].speaking = true; }},
      {"reconnecting, second try",
       [](World& w) {
         w.links[ROBIN].phase = LinkPhase::Connecting;
         w.links[ROBIN].retries = 2;
       }},
      {"relayed with a reason",
       [](World& w) {
         // Assigning the whole relayed link first gives latest a value; writing relay_reason into
         // the link from set_up would go through an empty optional.
         w.links[ANNA] = relayed_link();
         w.links[ANNA].latest->relay_reason = zarnu::voice::commands::RelayReason{1, 3};
       }},
      {"no link for a minute",
       [](World& w) {
         w.links[KIM].phase = LinkPhase::Failed;
         w.links[KIM].dropped_at = T0;
         // The time shown comes from the scene's clock minus dropped_at, so both are set: 61 s is
         // just over the step from seconds to minutes.
         w.scene.now = T0 + 61s;
       }},
      {"mic off", [](World& w) { w.s.directory.voice_states[KIM] = {.user = KIM, .muted = true}; }},
      {"sound off",
       [](World& w) { w.s.directory.voice_states[KIM] = {.user = KIM, .deafened = true}; }},
      {"live in the room and watched by anna",
       [](World& w) {
         w.s.streams.stream.live[ROBIN] = {ROBIN, LOUNGE, "Hades", {ANNA}};
       }},
      {"the user watches too",
       [](World& w) {
         w.s.streams.stream.live[ROBIN] = {ROBIN, LOUNGE, "Hades", {ANNA}};
         w.scene.streams.watching.insert(ROBIN);
       }},
      {"stream renamed",
       [](World& w) {
         w.s.streams.stream.live[ROBIN] = {ROBIN, LOUNGE, "Hades II", {ANNA}};
       }},
      {"playing", [](World& w) { w.s.directory.activities[KIM] = "Baldur's Gate 3"; }},
      {"volume", [](World& w) { (void)w.s.call.voice.set_friend_volume(ANNA, 0.4f); }},
      {"muted for me", [](World& w) { (void)w.s.call.voice.set_friend_muted(ANNA, true); }},
      {"levels folded", [](World& w) { w.s.call.levels_folded = true; }},
      {"menu open here",
       [](World& w) {
         w.s.call.friend_menu = {app::FriendMenu::CALL_TILE, ROBIN, false};
       }},
      {"menu open elsewhere",
       [](World& w) {
         // The rows drawn here belong to CALL_TILE, so a menu open at the members rail must leave
         // their pixels alone; hence the false below.
         w.s.call.friend_menu = {app::FriendMenu::MEMBERS_RAIL, ROBIN, false};
       },
       false},
      {"accent set",
       [](World& w) {
         w.s.directory.profiles[ANNA] = {ANNA, std::nullopt, "", "#f472b6"};
       }},
      {"avatar arrived",
       [](World& w) {
         // The picture needs both halves: the profile names the avatar and the cache holds a
         // picture under that same name.
         w.s.directory.profiles[ANNA] = {ANNA, "a1", "", std::nullopt};
         w.s.pictures.avatar_cache.insert("a1", picture(200));
       }},
      {"renamed", [](World& w) { w.s.directory.users[2].username = "robin the second"; }},
  };
  const toolkit::Size size{232, 400};
  const auto view = [](const World& w) {
    auto col = toolkit::column<AppMsg>();
    for (const auto& [user, link] : w.links)
      col.push(friend_row(voice_input(w.s), w.scene, user, link, true, 32, 3));
    keep_rows_of(w.links);
    return Element(col);
  };
  // Empties the kept rows before drawing, so nothing from earlier frames can slip in. That also
  // means it must not run between the redraws below, which depend on kept rows.
  const auto fresh = [&](const World& w) {
    forget_rows();
    toolkit::Simulator<AppMsg> sim(view(w), size, 1, theme::theme());
    return sim.render().pixels;
  };
  const auto set_up = [](World& w) {
    in_call(w.s, {ANNA, ROBIN, KIM});
    for (UserId f : {ANNA, ROBIN, KIM}) w.links[f] = link_at(LinkPhase::Connected);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two separate worlds stay alive side by side. Turning back is then just drawing w again, with
    // no need to undo a change.
    World w, changed;
    set_up(w);
    set_up(changed);
    c.change(changed);
    // Each case starts with no kept rows; otherwise rows from the case before could affect the
    // first picture.
    forget_rows();
    toolkit::Simulator<AppMsg> sim(view(w), size, 1, theme::theme());
    const auto before = sim.render().pixels;
    sim.rebuild(view(changed));
    const auto after = sim.render().pixels;
    // Works in both directions: where shows is false, the pictures must be equal to the pixel.
    EXPECT_EQ(after != before, c.shows) << "the change shows";
    // The redraws go unchanged, changed, unchanged, changed. A row kept although its input
    // differed would show up as a picture from the wrong step.
    sim.rebuild(view(w));
    const auto back = sim.render().pixels;
    EXPECT_TRUE(back == before) << "turned back";
    sim.rebuild(view(changed));
    EXPECT_TRUE(sim.render().pixels == after) << "changed again";
    // The checks above compare redraws with each other and would miss a row that is wrong in the
    // same way each time; this one compares with rows built from nothing. It comes last because
    // fresh forgets the kept rows.
    EXPECT_TRUE(after == fresh(changed));
  }
}

TEST(FriendCard, LinesFromPresenceActivityRoomAndLink) {
  app::Session s = make_session();
  VoiceScene sc = scene_at();
  // Offline with no link: no info lines.
  s.directory.online = {{ME, "me"}};
  s.directory.activities[ANNA] = "Hades";
  // Anna already has an activity here, but she is not in the online list, so the game gives no
  // line.
  EXPECT_TRUE(card_lines(voice_input(s), sc, ANNA, true).empty());

  s.directory.online.push_back({ANNA, "anna"});
  // 3725 s is 1 h, 2 min and 5 s; the line drops the seconds. The start is set against wall_now,
  // not against the scene's now.
  s.directory.activity_since[ANNA] = sc.wall_now - 3725s;
  s.streams.stream.live[ANNA] = {ANNA, ChannelId{99}, "Hades run", {}};
  s.directory.voice_rooms[LOUNGE] = {ANNA};
  s.directory.voice_states[ANNA] = {.user = ANNA, .muted = true};
  std::vector<CardLine> lines = card_lines(voice_input(s), sc, ANNA, true);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "Streaming Hades run");
  EXPECT_TRUE(lines[0].join_hint) << "streaming in a room the user is not in";
  EXPECT_EQ(lines[1].text, "Playing Hades for 1 h 2 min");
  EXPECT_EQ(lines[2].text, "In lounge, mic off");
  // Of the three lines only the game goes; the stream and the room remain.
  EXPECT_EQ(card_lines(voice_input(s), sc, ANNA, false).size(), 2u)
      << "no game without show_activity";

  // In the call: the watch button, and the link line with its loss.
  in_call(s, {ANNA});
  // The stream now runs in the user's own room, so the first line offers watching where it hinted
  // at joining before.
  s.streams.stream.live[ANNA].channel_id = LOUNGE;
  phase(s, ANNA, LinkPhase::Connected);
  lines = card_lines(voice_input(s), sc, ANNA, true);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].watch_title, "Hades run");
  EXPECT_EQ(lines[3].text, "Connected, direct");
}

TEST(FriendCard, PlayedForTable) {
  // Under a minute there is no text at all. Above it seconds are cut, and a full hour leaves out
  // the zero minutes: 3725 s is 62 min, so 1 h 2 min.
  EXPECT_EQ(played_for(59), std::nullopt);
  EXPECT_EQ(played_for(60), "for 1 min");
  EXPECT_EQ(played_for(3600), "for 1 h");
  EXPECT_EQ(played_for(3725), "for 1 h 2 min");
}

TEST(FriendCard, ShoutsAndBroughtDown) {
  app::Session s = make_session();
  EXPECT_EQ(shout_entries(config::LevelingMode::Firm),
            (std::vector<std::string>{"Like everyone (Firm)", "Off", "Gentle", "Firm"}));
  // The first entry names the common mode in brackets, and it is what a friend without a setting
  // of their own shows.
  EXPECT_EQ(shout_selected(s.call.voice, ANNA), "Like everyone (Off)");
  s.call.voice.set_friend_leveling(ANNA, 1);
  EXPECT_EQ(shout_selected(s.call.voice, ANNA), "Gentle");
  // 255 stands apart from the levels themselves, where Gentle is 1 and Firm is 2.
  EXPECT_EQ(shout_value("Like everyone (Off)"), 255);
  EXPECT_EQ(shout_value("Firm"), 2);

  in_call(s, {ANNA});
  EXPECT_EQ(brought_down(s.call.voice, ANNA), std::nullopt) << "no statistics yet";
}

TEST(FriendMenu, CardInPlaceAndHoverWhileOpen) {
  app::Session s = make_session();
  const Element block = toolkit::container(toolkit::space()).width(200).height(40);
  s.call.friend_menu = {app::FriendMenu::MEMBERS_RAIL, ANNA, true};
  // Open in another place: the element stays and hovering reports nothing.
  toolkit::Simulator<AppMsg> other(
      friend_menu(voice_input(s), scene_at(), app::FriendMenu::CALL_TILE, ANNA, block, true),
      {200, 400});
  // The point lies inside the 200 by 40 block, so the empty message list means the element does
  // not listen, not that the pointer missed it.
  other.move_to({10, 10});
  EXPECT_TRUE(other.take_messages().empty());
  EXPECT_EQ(other.bounds_at({0}).height, 40);

  toolkit::Simulator<AppMsg> open(
      friend_menu(voice_input(s), scene_at(), app::FriendMenu::MEMBERS_RAIL, ANNA, block, true),
      {400, 600}, 1, theme::theme());
  // The block alone is 40 high, so a height over 100 can only come from the card.
  EXPECT_GT(open.bounds_at({0}).height, 100) << "the card takes the element's place";
  open.move_to({20, 20});
  const auto hovered = only<AppMsg::FriendMenuHovered>(open.take_messages());
  ASSERT_TRUE(hovered.has_value());
  EXPECT_TRUE(hovered->hovered);
}

}  // namespace
}  // namespace zarnu::ui::voice

/*
 * Checks the tray against a fake facility: what it shows when created, how menu and icon events
 * become actions, and how later changes reach the shown icon. A test usually creates the tray,
 * feeds events in through the facility, and then compares poll_actions or looks at
 * facility.shown(). Events become actions only when poll_actions runs, so the order of clicks,
 * setting changes and polls matters. One test takes the system facility instead and relies on this
 * process having no Qt application.
 */
#include "tray/tray.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fake_tray_icon.hpp"
#include "support/log_capture.hpp"
#include "tray/icon.hpp"

namespace zarnu::tray {
namespace {

namespace pt = platform::tray;
using Kind = pt::IconEvent::Kind;
using pt::ButtonState;
using pt::MouseButton;

const TrayAction SHOW{TrayAction::Show{}};
const TrayAction QUIT{TrayAction::Quit{}};
TrayAction close_to_tray(bool enabled) {
  return {TrayAction::CloseToTray{enabled}};
}

}  // namespace

// Lets googletest print an action by name in failure messages. It stands outside the unnamed
// namespace because googletest finds it through the namespace of TrayAction.
void PrintTo(const TrayAction& action, std::ostream* out) {
  if (std::holds_alternative<TrayAction::Show>(action.value)) *out << "Show";
  if (const auto* c = std::get_if<TrayAction::CloseToTray>(&action.value))
    *out << "CloseToTray(" << std::boolalpha << c->enabled << ")";
  if (std::holds_alternative<TrayAction::Quit>(action.value)) *out << "Quit";
}

namespace {

TEST(TrayCreate, ShowsTheIconTooltipAndMenu) {
  // The flag should change nothing but the mark on the check entry, so both values share one
  // table.
  for (bool flag : {true, false}) {
    pt::FakeFacility facility;
    auto tray = Tray::create(flag, facility);
    ASSERT_TRUE(tray.has_value()) << tray.error();
    const auto* shown = facility.shown();
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(shown->visible);
    EXPECT_EQ(shown->content.tooltip, "Zarnu");
    EXPECT_EQ(shown->content.image.width, 32u);
    EXPECT_EQ(shown->content.image.height, 32u);
    EXPECT_EQ(shown->content.image.rgba, draw_icon(32));

    struct Row {
      pt::EntryKind kind;
      std::string id, text;
      bool checked;
    };
    const std::vector<Row> expected = {
        {pt::EntryKind::Item, "show", "Show Zarnu", false},
        {pt::EntryKind::Check, "close-to-tray", "Close button hides to tray", flag},
        {pt::EntryKind::Separator, "", "", false},
        {pt::EntryKind::Item, "quit", "Quit Zarnu", false},
    };
    const auto& menu = shown->content.menu;
    ASSERT_EQ(menu.size(), expected.size());
    for (std::size_t i = 0; i < menu.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "entry " << i + 1 << ", flag " << flag);
      EXPECT_EQ(menu[i].kind, expected[i].kind);
      EXPECT_EQ(menu[i].id, expected[i].id);
      EXPECT_EQ(menu[i].text, expected[i].text);
      EXPECT_TRUE(menu[i].enabled);
      EXPECT_EQ(menu[i].checked, expected[i].checked);
      // Qt menus treat an ampersand as the marker for a shortcut key and do not show it as typed.
      EXPECT_EQ(menu[i].text.find('&'), std::string::npos);
    }
  }
}

TEST(TrayCreate, AFacilityFailureIsTheErrorTextAndLeavesNothing) {
  pt::FakeFacility facility;
  facility.fail_create("not available: no tray host");
  auto tray = Tray::create(true, facility);
  ASSERT_FALSE(tray.has_value());
  EXPECT_EQ(tray.error(), "not available: no tray host");
  // Null here means that no icon was ever made, unlike the removed icon in the test of
  // destruction, which is still recorded but not visible.
  EXPECT_EQ(facility.shown(), nullptr);
}

TEST(TrayCreate, TheSystemFacilityWithoutAQtApplicationIsNotAvailable) {
  // Without a facility argument the system one is used. Creating a Qt application anywhere earlier
  // in this process would change the result.
  auto tray = Tray::create(true);
  ASSERT_FALSE(tray.has_value());
  EXPECT_EQ(tray.error(), "not available: no Qt application");
}

TEST(TrayCreate, DestroyingTheTrayRemovesTheIcon) {
  pt::FakeFacility facility;
  {
    auto tray = Tray::create(true, facility);
    ASSERT_TRUE(tray.has_value());
  }
  // The fake outlives the tray and keeps its record, so the icon can be examined after the tray is
  // gone.
  ASSERT_NE(facility.shown(), nullptr);
  EXPECT_FALSE(facility.shown()->visible);
}

TEST(TrayPoll, MenuEventsGiveActions) {
  struct Case {
    const char* id;
    bool initial;
    std::vector<TrayAction> expected;
  };
  // Ids must match exactly: "Show" with a capital gives nothing, as do unknown and empty ids. The
  // check entry reports the state after the click, so a tray that starts with true reports false.
  const Case cases[] = {
      {"show", true, {SHOW}},
      {"quit", true, {QUIT}},
      {"close-to-tray", true, {close_to_tray(false)}},
      {"close-to-tray", false, {close_to_tray(true)}},
      {"settings", true, {}},
      {"", true, {}},
      {"Show", true, {}},
  };
  for (const Case& c : cases) {
    // A fresh facility and tray for each case keep the mark of one from affecting the next.
    pt::FakeFacility facility;
    auto tray = Tray::create(c.initial, facility);
    ASSERT_TRUE(tray.has_value());
    facility.choose(c.id);
    EXPECT_EQ(tray->poll_actions(), c.expected) << "id \"" << c.id << "\"";
    // The first poll must have emptied the queue, or the action would be carried out twice.
    EXPECT_TRUE(tray->poll_actions().empty());
  }
}

TEST(TrayPoll, OnlyALeftReleaseOrALeftDoubleClickShows) {
  struct Case {
    pt::IconEvent event;
    bool shows;
  };
  const Case cases[] = {
      {{Kind::Click, MouseButton::Left, ButtonState::Up}, true},
      {{Kind::Click, MouseButton::Left, ButtonState::Down}, false},
      {{Kind::DoubleClick, MouseButton::Left, ButtonState::Up}, true},
      {{Kind::Click, MouseButton::Right, ButtonState::Up}, false},
      {{Kind::Click, MouseButton::Right, ButtonState::Down}, false},
      {{Kind::DoubleClick, MouseButton::Right, ButtonState::Up}, false},
      {{Kind::Click, MouseButton::Middle, ButtonState::Up}, false},
      {{Kind::Enter}, false},
      {{Kind::Move}, false},
      {{Kind::Leave}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    pt::FakeFacility facility;
    auto tray = Tray::create(true, facility);
    ASSERT_TRUE(tray.has_value());
    facility.icon_event(cases[i].event);
    // Both branches must have the same type, hence the spelled-out empty vector.
    const auto expected = cases[i].shows ? std::vector{SHOW} : std::vector<TrayAction>{};
    EXPECT_EQ(tray->poll_actions(), expected) << "case " << i;
  }
}

TEST(TrayPoll, AWholeClickShowsOnceAtTheRelease) {
  pt::FakeFacility facility;
  auto tray = Tray::create(true, facility);
  ASSERT_TRUE(tray.has_value());
  facility.icon_event({Kind::Enter});
  facility.icon_event({Kind::Click, MouseButton::Left, ButtonState::Down});
  // The press alone gives nothing; if it did, a whole click would show the window twice.
  EXPECT_TRUE(tray->poll_actions().empty());
  facility.icon_event({Kind::Click, MouseButton::Left, ButtonState::Up});
  facility.icon_event({Kind::Leave});
  EXPECT_EQ(tray->poll_actions(), std::vector{SHOW});
}

TEST(TrayPoll, MenuActionsComeBeforeIconActions) {
  pt::FakeFacility facility;
  auto tray = Tray::create(true, facility);
  ASSERT_TRUE(tray.has_value());
  // Queued before the two menu choices and still last in the result, because poll_actions empties
  // the menu queue first.
  facility.icon_event({Kind::Click, MouseButton::Left, ButtonState::Up});
  facility.choose("close-to-tray");
  facility.choose("quit");
  EXPECT_EQ(tray->poll_actions(), (std::vector{close_to_tray(false), QUIT, SHOW}));
}

TEST(TrayCheckItem, KeepsItsStateAcrossClicksAndSettingChanges) {
  pt::FakeFacility facility;
  auto tray = Tray::create(true, facility);
  ASSERT_TRUE(tray.has_value());
  // The tray starts with the mark set, so three clicks give false, true, false and leave it
  // cleared.
  for (bool expected : {false, true, false}) {
    facility.choose("close-to-tray");
    EXPECT_EQ(tray->poll_actions(), std::vector{close_to_tray(expected)});
  }
  // Each action carries the mark as it is when the queue is drained.
  facility.choose("close-to-tray");
  // The first click sets the mark and the second clears it again. Both actions are built
  // afterwards, so both say false and the true in between is not reported.
  facility.choose("close-to-tray");
  EXPECT_EQ(tray->poll_actions(), (std::vector{close_to_tray(false), close_to_tray(false)}));
  facility.choose("close-to-tray");
  EXPECT_EQ(tray->poll_actions(), std::vector{close_to_tray(true)});
  // The mark was just set by a click, so this call has to clear it.
  tray->set_close_to_tray(false);

  EXPECT_FALSE(facility.shown()->content.menu[1].checked);
  tray->set_close_to_tray(true);
  EXPECT_TRUE(facility.shown()->content.menu[1].checked);
  // Changing the mark from the program is not a click and must not come back as an action, or a
  // setting could trigger itself.
  EXPECT_TRUE(tray->poll_actions().empty());
  facility.choose("close-to-tray");
  EXPECT_EQ(tray->poll_actions(), std::vector{close_to_tray(false)});

  tray->set_close_to_tray(false);
  // Setting the same value twice must not flip the mark: the next click starts from false and
  // gives true.
  tray->set_close_to_tray(false);
  facility.choose("close-to-tray");
  EXPECT_EQ(tray->poll_actions(), std::vector{close_to_tray(true)});
}

TEST(TrayTooltip, ReplacesTheText) {
  pt::FakeFacility facility;
  auto tray = Tray::create(true, facility);
  ASSERT_TRUE(tray.has_value());
  tray->set_tooltip("(3) Zarnu");
  EXPECT_EQ(facility.shown()->content.tooltip, "(3) Zarnu");
  tray->set_tooltip("Zarnu");
  EXPECT_EQ(facility.shown()->content.tooltip, "Zarnu");
  // Only the two changes count; the text given at creation is not a tooltip call.
  EXPECT_EQ(facility.shown()->tooltip_calls, 2u);
}

TEST(TrayTooltip, AFailureIsLoggedAtDebugAndIgnored) {
  // Made before the tray, so the capture is in place when set_tooltip logs.
  test_support::LogCapture logs;
  pt::FakeFacility facility;
  auto tray = Tray::create(true, facility);
  ASSERT_TRUE(tray.has_value());
  facility.fail_tooltip("tooltip refused");
  tray->set_tooltip("(1) Zarnu");
  // The refused text leaves the old one in place.
  EXPECT_EQ(facility.shown()->content.tooltip, "Zarnu");
  EXPECT_EQ(logs.count("DEBUG zarnu_client::tray: tray tooltip error=tooltip refused"), 1u);
  // The tray must still turn events into actions after the failure.
  facility.choose("show");
  EXPECT_EQ(tray->poll_actions(), std::vector{SHOW});
}

}  // namespace
}  // namespace zarnu::tray

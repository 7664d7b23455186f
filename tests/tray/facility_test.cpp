// The checks every notification-area facility makes before it builds an icon.
#include <gtest/gtest.h>

#include <string>

#include "platform/fake_tray_icon.hpp"
#include "platform/tray_icon.hpp"

namespace platform::tray {
namespace {

// Content that passes the checks: 2 × 3 pixels of four bytes, 24 bytes in all, with an item, a
// separator and a check entry. Each failing case below changes one thing, so its message can have
// only one cause.
IconContent valid_content() {
  return {.tooltip = "t",
          .image = {.width = 2, .height = 3, .rgba = std::vector<std::uint8_t>(2 * 3 * 4)},
          .menu = {{.kind = EntryKind::Item, .id = "a", .text = "A"},
                   {.kind = EntryKind::Separator},
                   {.kind = EntryKind::Check, .id = "b", .text = "B", .checked = true}}};
}

TEST(TrayContent, RefusesBadImagesAndEntries) {
  struct Case {
    const char* name;
    void (*change)(IconContent&);
    const char* error;  // none: accepted
  };
  // Entry numbers in the messages count from one, so menu[0] is entry 1.
  const Case cases[] = {
      {"valid", [](IconContent&) {}, nullptr},
      {"no entries", [](IconContent& s) { s.menu.clear(); }, nullptr},
      {"zero width",
       [](IconContent& s) {
         // The pixels go too, so that their size matches the zero width and the empty image itself
         // is what gets refused.
         s.image.width = 0;
         s.image.rgba.clear();
       },
       "the icon image is empty (0 × 3 pixels)"},
      {"short pixels", [](IconContent& s) { s.image.rgba.pop_back(); },
       "the icon image of 2 × 3 pixels holds 23 bytes"},
      {"long pixels", [](IconContent& s) { s.image.rgba.resize(28); },
       "the icon image of 2 × 3 pixels holds 28 bytes"},
      {"sizes whose product wraps",
       [](IconContent& s) {
         // 2^31 × 2^31 × 4 is 2^64, which wraps to 0 in 64 bits and would then match the empty
         // pixel data.
         s.image.width = 0x80000000u;
         s.image.height = 0x80000000u;
         s.image.rgba.clear();
       },
       "the icon image of 2147483648 × 2147483648 pixels holds 0 bytes"},
      {"item without id", [](IconContent& s) { s.menu[0].id.clear(); }, "menu entry 1 has no id"},
      {"check without text", [](IconContent& s) { s.menu[2].text.clear(); },
       "menu entry \"b\" has no text"},
      {"repeated id", [](IconContent& s) { s.menu[2].id = "a"; }, "menu id \"a\" is used twice"},
      {"separator with id", [](IconContent& s) { s.menu[1].id = "x"; },
       "menu entry 2: a separator has no id and no text"},
  };
  for (const Case& c : cases) {
    IconContent content = valid_content();
    c.change(content);
    // The direct check and create must give the same error, and a refused icon must not be shown.
    const auto checked = check_content(content);
    FakeFacility facility;
    const auto created = facility.create(content);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked.has_value()) << c.name << ": " << checked.error().message;
      EXPECT_TRUE(created.has_value()) << c.name;
    } else {
      ASSERT_FALSE(checked.has_value()) << c.name;
      EXPECT_EQ(checked.error().message, c.error) << c.name;
      ASSERT_FALSE(created.has_value()) << c.name;
      EXPECT_EQ(created.error().message, c.error) << c.name;
      EXPECT_EQ(facility.shown(), nullptr) << c.name;
    }
  }
}

TEST(TrayEvents, QueuesAreDrainedInOrderAndBounded) {
  FakeFacility facility;
  // The queues are read through free functions, not through the facility, so they must be empty
  // before the counts below mean anything.
  EXPECT_FALSE(try_recv_menu_event());
  EXPECT_FALSE(try_recv_icon_event());
  // Five more than fit: the loop below finds the ids from 0 up, so the newest are the ones lost.
  for (std::size_t i = 0; i < MAX_QUEUED_EVENTS + 5; ++i) facility.choose(std::to_string(i));
  // Icon events have a queue of their own and are accepted although the menu queue is full.
  facility.icon_event({IconEvent::Kind::Move});
  facility.icon_event({IconEvent::Kind::DoubleClick});
  for (std::size_t i = 0; i < MAX_QUEUED_EVENTS; ++i) {
    auto event = try_recv_menu_event();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->id, std::to_string(i));
  }
  EXPECT_FALSE(try_recv_menu_event());
  EXPECT_EQ(try_recv_icon_event(), IconEvent{IconEvent::Kind::Move});
  EXPECT_EQ(try_recv_icon_event(), IconEvent{IconEvent::Kind::DoubleClick});
  EXPECT_FALSE(try_recv_icon_event());
}

}  // namespace
}  // namespace platform::tray

// Pick lists: opening, choosing by pointer and keys, the open list as an overlay.

#include "controls_test_util.hpp"

namespace toolkit::testing {
namespace {

// The Zarnu pick list look: LINE border at rest, MUTED when hovered or open.
PickListStyle zarnu_pick_list() {
  return PickListStyle::from([](PickListStatus s) {
    PickListAppearance a;
    a.text_color = TEXT;
    a.placeholder_color = MUTED;
    a.handle_color = MUTED;
    a.background = RAISED;
    a.border = {1, s == PickListStatus::Active ? LINE : MUTED, 6};
    return a;
  });
}

SEl shouts(std::optional<std::string> selected, bool enabled = true) {
  auto list = pick_list<Said>({"One", "Two", "Three"}, std::move(selected))
                  .placeholder("Pick one")
                  .width(Fixed(120))
                  .style(zarnu_pick_list());
  if (enabled)
    list.on_select([](const std::string& s) { return Said{.what = "select", .text = s}; });
  return list;
}

std::vector<std::string> chosen(Simulator<Said>& sim) {
  std::vector<std::string> out;
  for (const Said& s : sim.take_messages()) out.push_back(s.what == "select" ? s.text : s.what);
  return out;
}

// The pick list on top, a button under where its list opens.
struct PickList : ::testing::Test {
  Simulator<Said> sim{
      column<Said>(
          {shouts("Two"), SEl(button<Said>(blank(120, 100)).padding(0).on_press(said("under")))}),
      {200, 200},
      1,
      zarnu_theme()};
  Rect box = sim.bounds_at({0});
  // Entries are a line (21 px at 16 px text) and 10 px of padding tall, under a 1 px border.
  Point entry(int i) const { return {20, box.y + box.height + 1 + 31.0f * i + 15}; }
};

TEST_F(PickList, ChoosesAnEntryByPointer) {
  EXPECT_EQ(box.height, 31);
  sim.click(entry(2));
  EXPECT_EQ(chosen(sim), std::vector<std::string>{"under"}) << "closed: the button answers";
  sim.click({20, 10});
  EXPECT_TRUE(chosen(sim).empty());
  sim.click(entry(2));
  EXPECT_EQ(chosen(sim), std::vector<std::string>{"Three"}) << "the open list covers the button";
  sim.click(entry(2));
  EXPECT_EQ(chosen(sim), std::vector<std::string>{"under"}) << "closed after choosing";
}

TEST_F(PickList, ClosesOnAPressOutsideOrOnItself) {
  sim.click({20, 10});
  sim.click({180, 180});
  sim.click(entry(0));
  EXPECT_EQ(chosen(sim), std::vector<std::string>{"under"});
  sim.click({20, 10});
  sim.click({20, 10});
  sim.click(entry(0));
  EXPECT_EQ(chosen(sim), std::vector<std::string>{"under"});
}

TEST_F(PickList, ChoosesAnEntryByKeys) {
  sim.key(Key::Down);  // closed: keys do nothing
  sim.key(Key::Enter);
  EXPECT_TRUE(chosen(sim).empty());
  sim.click({20, 10});
  sim.key(Key::Down);  // from the selected "Two"
  sim.key(Key::Down);  // stays on the last
  sim.key(Key::Up);
  sim.key(Key::Up);
  sim.key(Key::Enter);
  EXPECT_EQ(chosen(sim), std::vector<std::string>{"One"});
  sim.click({20, 10});
  sim.key(Key::Escape);
  sim.key(Key::Enter);
  EXPECT_TRUE(chosen(sim).empty());
  sim.click(entry(1));
  EXPECT_EQ(chosen(sim), std::vector<std::string>{"under"});
}

TEST_F(PickList, BorderByStateAndTheOpenList) {
  auto border = [&] { return pixel(sim.render(), 60, 0); };
  EXPECT_EQ(border(), rgb(LINE));
  sim.move_to({60, 10});
  EXPECT_EQ(border(), rgb(MUTED));
  sim.click({60, 10});
  sim.move_to({190, 190});
  EXPECT_EQ(border(), rgb(MUTED)) << "open, pointer away";
  const Theme theme = zarnu_theme();
  const ExtendedPalette& e = theme.extended();
  EXPECT_EQ(pixel(sim.render(), 110, static_cast<int>(entry(0).y)), rgb(e.background.weak));
  EXPECT_EQ(pixel(sim.render(), 110, static_cast<int>(entry(1).y)), rgb(e.primary.base))
      << "the selected entry is highlighted";
  sim.move_to(entry(2));
  EXPECT_EQ(pixel(sim.render(), 110, static_cast<int>(entry(2).y)), rgb(e.primary.base));
  EXPECT_EQ(pixel(sim.render(), 110, static_cast<int>(entry(1).y)), rgb(e.background.weak));
}

TEST(PickListPlacement, OpensUpwardsNearTheBottom) {
  const SEl scene = column<Said>({blank(10, 160), shouts(std::nullopt)});
  Simulator<Said> sim(scene, {200, 200});
  const Rect box = sim.bounds_at({1});
  sim.click({20, box.y + 10});
  // Three entries above the box: the list is 95 px tall.
  sim.click({20, box.y - 95 + 1 + 15});
  EXPECT_EQ(chosen(sim), std::vector<std::string>{"One"});
}

TEST(PickListPlacement, DisabledOrEmptyNeverOpens) {
  Simulator<Said> sim(column<Said>({shouts("One", false), blank(10, 100)}), {200, 200});
  sim.click({20, 10});
  sim.click({20, 31 + 1 + 15});
  sim.key(Key::Enter);
  EXPECT_TRUE(sim.take_messages().empty());
}

}  // namespace
}  // namespace toolkit::testing
